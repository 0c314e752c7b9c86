// The update engine as its devices, transports, drives and firmware components see it. They
// keep a non-owning pointer to their owner and reach the log, the progress interface, the
// error record, the configuration, the texts and the command line through it. The engine
// implements it; tests give a small owner of their own.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/QvBase.h"
#include "foundation/QvFormat.h"

class CQvProgress;
class CQvConfigInfo;
namespace qvplat {
class QvEvent;
}

class CQvOwner {
public:
    virtual ~CQvOwner() = default;

    virtual CQvError* GetError() = 0;
    virtual CQvBaseToLogger* GetLogger() = 0;
    virtual CQvProgress* GetProgress() = 0;
    virtual CQvConfigInfo* GetConfig() = 0;
    virtual CQvBaseToResource* GetResource() = 0;
    virtual CQvBaseToCmdLineProcessor* GetCmdLine() = 0;
    // Language of the firmware resources to load.
    virtual std::uint16_t GetFirmwareLanguage() = 0;
    // Signalled = stop waiting and searching; may be null.
    virtual qvplat::QvEvent* GetStopEvent() = 0;

    // Writes one log entry through the logger, when there is one.
    void Log(const std::string& text) {
        if (CQvBaseToLogger* logger = GetLogger()) logger->Log(text);
    }
    void LogF(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // TRUE when a logger takes entries.
    bool IsLogging() {
        CQvBaseToLogger* logger = GetLogger();
        return logger && logger->IsWriting();
    }
};
