// Where the program's messages go: the window's message boxes, or a recorder in tests. The
// error report and the start-up code reach the boxes only through this interface, so they
// build and run without a window system.
#pragma once

#include <cstdint>
#include <string>

class QWidget;

// Message kinds: caption, icon and buttons of a box.
enum QvMsgKind : std::uint8_t {
    MsgError = 0,        // "Error", stop icon, OK
    MsgInformation = 2,  // "Information", information icon, OK
    MsgWarning = 3,      // "Warning", exclamation icon, OK
    MsgOption = 4,       // "Option", question icon, Yes and No
};

// Button codes a box returns.
inline constexpr int kMsgResultOk = 1;
inline constexpr int kMsgResultYes = 6;
inline constexpr int kMsgResultNo = 7;

class CQvMessageSink {
public:
    virtual ~CQvMessageSink() = default;
    // The plain box of the kind, owned by the parent window (or by none); the button code.
    virtual int ShowMessage(std::uint8_t kind, const std::string& message, QWidget* parent) = 0;
    // The box with a folding details text; with empty details the plain box.
    virtual int ShowMessageWithDetails(std::uint8_t kind, const std::string& message,
                                       const std::string& details, QWidget* parent) = 0;
};
