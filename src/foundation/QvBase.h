// Root of the program's own classes, the three small interfaces through which the engine
// reaches the command line, the texts and the log, and the one error record.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/QvResult.h"

class CQvBase {
public:
    explicit CQvBase(const char* objectName) : m_objectName(objectName ? objectName : "") {}
    virtual ~CQvBase() = default;
    CQvBase(const CQvBase&) = default;
    CQvBase& operator=(const CQvBase&) = default;

    virtual QvResult GetLastError() const { return m_lastError; }
    virtual std::int32_t GetSystemError() const { return m_systemError; }
    std::string GetObjectName() const { return m_objectName; }

    // Set by a failing operation (and by creators reading a constructor's outcome).
    void SetLastError(QvResult code) { m_lastError = code; }
    void SetSystemError(std::int32_t error) { m_systemError = error; }

protected:
    QvResult m_lastError = 0;
    std::int32_t m_systemError = 0;
    std::string m_objectName;
};

// Texts: device error texts and strings by id.
class CQvBaseToResource : public CQvBase {
public:
    CQvBaseToResource() : CQvBase("CQvResource") {}
    // Text of a device-reported error code; 0, or -65 when the code has no entry.
    virtual QvResult GetDeviceErrorText(std::uint16_t code, std::string& text) = 0;
    // Text of a string id in the user's language; 0 or the load error.
    virtual QvResult GetString(std::uint32_t id, std::string& text) = 0;
};

// The command line as the engine sees it.
class CQvBaseToCmdLineProcessor : public CQvBase {
public:
    CQvBaseToCmdLineProcessor() : CQvBase("CQvBaseToCmdLineProcessor") {}
    explicit CQvBaseToCmdLineProcessor(const char* name) : CQvBase(name) {}
    virtual bool IsFat16Forced() { return false; }
};

// The log as the engine sees it.
class CQvBaseToLogger : public CQvBase {
public:
    CQvBaseToLogger() : CQvBase("CQvBaseToLogger") {}
    explicit CQvBaseToLogger(const char* name) : CQvBase(name) {}
    virtual QvResult Log(const std::string& text) {
        (void)text;
        return 0;
    }
    // FALSE when no entry is written anywhere (no log open): callers then need not make the
    // text of lines that only the log would show.
    virtual bool IsWriting() const { return true; }
};

// The record of the last failure. Several threads reach it (a scan thread and the window's
// animation), so every access takes its lock.
class CQvError {
public:
    CQvError() = default;
    virtual ~CQvError() = default;
    CQvError(const CQvError& other);
    CQvError& operator=(const CQvError& other);

    void Clear();
    void Record(const CQvBase& failing);
    void Record(const CQvBase& failing, std::uint8_t componentIndex);
    void Record(const CQvBase& failing, const std::string& text);
    void SetStatus(QvResult code, std::int32_t systemError);
    std::string GetText() const;

    std::string GetObjectName() const;
    QvResult GetCode() const;
    std::int32_t GetSystemError() const;
    std::uint8_t GetComponentIndex() const;
    void SetComponentIndex(std::uint8_t index);
    void SetText(const std::string& text);

private:
    void RecordLocked(const CQvBase& failing);

    mutable std::mutex m_mutex;
    std::string m_objectName;
    QvResult m_code = 0;
    std::int32_t m_systemError = 0;
    std::uint8_t m_componentIndex = 0xFF;
    std::string m_text;
};
