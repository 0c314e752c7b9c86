#include "foundation/QvBase.h"

CQvError::CQvError(const CQvError& other) {
    std::lock_guard<std::mutex> lock(other.m_mutex);
    m_objectName = other.m_objectName;
    m_code = other.m_code;
    m_systemError = other.m_systemError;
    m_componentIndex = other.m_componentIndex;
    m_text = other.m_text;
}

CQvError& CQvError::operator=(const CQvError& other) {
    if (this == &other) return *this;
    CQvError copy(other);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_objectName = std::move(copy.m_objectName);
    m_code = copy.m_code;
    m_systemError = copy.m_systemError;
    m_componentIndex = copy.m_componentIndex;
    m_text = std::move(copy.m_text);
    return *this;
}

void CQvError::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_objectName.clear();
    m_text.clear();
    m_code = 0;
    m_systemError = 0;
}

void CQvError::RecordLocked(const CQvBase& failing) {
    m_objectName = failing.GetObjectName();
    m_code = failing.GetLastError();
    m_systemError = failing.GetSystemError();
}

void CQvError::Record(const CQvBase& failing) {
    std::lock_guard<std::mutex> lock(m_mutex);
    RecordLocked(failing);
}

void CQvError::Record(const CQvBase& failing, std::uint8_t componentIndex) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_componentIndex = componentIndex;
    RecordLocked(failing);
}

void CQvError::Record(const CQvBase& failing, const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_text = text;
    RecordLocked(failing);
}

void CQvError::SetStatus(QvResult code, std::int32_t systemError) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_code = code;
    m_systemError = systemError;
}

std::string CQvError::GetText() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_text;
}

std::string CQvError::GetObjectName() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_objectName;
}

QvResult CQvError::GetCode() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_code;
}

std::int32_t CQvError::GetSystemError() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_systemError;
}

std::uint8_t CQvError::GetComponentIndex() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_componentIndex;
}

void CQvError::SetComponentIndex(std::uint8_t index) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_componentIndex = index;
}

void CQvError::SetText(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_text = text;
}
