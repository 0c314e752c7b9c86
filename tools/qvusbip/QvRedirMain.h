// `qvusbip redir ARGS...`: the usbredir front end's command line (arguments after "redir").
#pragma once

int RunRedir(int argc, char** argv);
