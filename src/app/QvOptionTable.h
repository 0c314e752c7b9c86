// The options of the program beyond the product's own slash options, in one table: the usage
// text prints it, and the manual page and the README are checked against it.
#pragma once

#include <string>
#include <vector>

struct QvOptionRow {
    const char* word;     // "--kit"
    const char* value;    // "DIR", or "" for none
    const char* summary;  // one line, English
    bool translated;      // the usage text has it already in the user's language
};

const std::vector<QvOptionRow>& QvOptionTable();
// The usage lines of the rows the translated usage text does not have.
std::string QvOptionTableUsage();
