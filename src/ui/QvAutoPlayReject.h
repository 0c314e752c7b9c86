// Keeps the desktop from opening windows for the player's drives while they come and go
// during an update: the desktop's automount switch is turned off for the program's run and
// restored at exit, and drive roots from D: to Z: are refused automatic handling.
#pragma once

#include <cstdint>
#include <string>

class CAutoPlayReject {
public:
    // Saves the desktop's automount switch and turns it off (where the desktop has one).
    CAutoPlayReject();
    // Puts the saved switch back.
    ~CAutoPlayReject();
    CAutoPlayReject(const CAutoPlayReject&) = delete;
    CAutoPlayReject& operator=(const CAutoPlayReject&) = delete;

    // letters, when given, replaces the set of refused drive letters. Returns 0.
    int RegisterAutoplayRejection(const char* letters);
    bool IsRegistered() const { return m_registered; }
    bool SwitchSaved() const { return m_saved; }

    // TRUE to allow automatic handling of the volume at path, FALSE to refuse it.
    static bool AllowAutoPlay(const std::string& path);
    static std::string RejectSet();

private:
    bool m_registered = false;
    bool m_saved = false;
};
