#include "transport/ddi/QvDdiApi.h"

#include <algorithm>
#include <new>

CQvDdiApi::CQvDdiApi(const char* objectName, std::uint32_t cdbLength, std::uint32_t responseLength,
                     std::uint32_t dataOutLength, std::uint32_t timeout)
    : CQvBase(objectName),
      m_timeout(timeout),
      m_cdb(static_cast<std::uint64_t>(cdbLength) + dataOutLength > CQvByteArray::kMaxElements
                ? CQvByteArray::kMaxElements + 1
                : cdbLength + dataOutLength),
      m_cdbLength(cdbLength),
      m_responseLength(responseLength),
      m_dataOutLength(dataOutLength) {
    if (m_cdb.GetLastError() != QV_OK) {
        // The block could not be held: nothing can be sent.
        m_lastError = QV_E_NO_MEMORY;
        m_dataOutLength = 0;
        m_responseLength = 0;
    }
}

CQvDdiApi::~CQvDdiApi() = default;

QvResult CQvDdiApi::ProcessResponse(const CQvByteArray& response) {
    std::unique_ptr<CQvByteArray> copy(new (std::nothrow) CQvByteArray(response.GetData(), response.GetCount()));
    if (!copy || copy->GetLastError() != QV_OK) {
        m_lastError = QV_E_NO_MEMORY;
        return m_lastError;
    }
    m_response = std::move(copy);
    m_responseLength = m_response->GetCount();
    return QV_OK;
}

const std::uint8_t* CQvDdiApi::GetDataOut() const {
    if (m_dataOutLength == 0 || m_cdb.GetCount() < m_cdbLength + m_dataOutLength) return nullptr;
    return m_cdb.GetData() + m_cdbLength;
}

void CQvDdiApi::Reject(QvResult code) {
    m_lastError = code;
    m_responseLength = 0;
}

void CQvDdiApi::PutHeader(std::uint8_t opcode, std::uint8_t command) {
    m_cdb.SetAt(0, opcode);
    m_cdb.SetAt(1, command);
}

QvResult CQvDdiApi::ReplyByte(std::uint8_t& value, std::uint32_t offset) const {
    if (!m_response) return QV_E_RESPONSE_NOT_INITIALIZED;
    return m_response->GetBytes(&value, 1, offset);
}

QvResult CQvDdiApi::ReplyBool(bool& value, std::uint32_t offset) const {
    if (!m_response) return QV_E_RESPONSE_NOT_INITIALIZED;
    return m_response->GetBool(value, offset);
}

QvResult CQvDdiApi::ReplyUShortBE(std::uint16_t& value, std::uint32_t offset) const {
    if (!m_response) return QV_E_RESPONSE_NOT_INITIALIZED;
    return m_response->GetUShortBE(value, offset);
}

QvResult CQvDdiApi::ReplyULongBE(std::uint32_t& value, std::uint32_t offset) const {
    if (!m_response) return QV_E_RESPONSE_NOT_INITIALIZED;
    return m_response->GetULongBE(value, offset);
}

QvResult CQvDdiApi::ReplyULongLE(std::uint32_t& value, std::uint32_t offset) const {
    if (!m_response) return QV_E_RESPONSE_NOT_INITIALIZED;
    return m_response->GetULongLE(value, offset);
}

QvResult CQvDdiApi::ReplyUInt64BE(std::uint64_t& value, std::uint32_t offset) const {
    if (!m_response) return QV_E_RESPONSE_NOT_INITIALIZED;
    return m_response->GetUInt64BE(value, offset);
}

QvResult CQvDdiApi::ReplyUInt64LE(std::uint64_t& value, std::uint32_t offset) const {
    if (!m_response) return QV_E_RESPONSE_NOT_INITIALIZED;
    return m_response->GetUInt64LE(value, offset);
}

QvResult CQvDdiApi::ReplyCopy(CQvByteArray& target) const {
    if (!m_response) return QV_E_RESPONSE_NOT_INITIALIZED;
    const std::uint32_t n = std::min(m_response->GetCount(), target.GetCount());
    return CQvByteArray::CopyRange(*m_response, 0, target, 0, n);
}

QvResult CQvDdiApi::SetPayload(const CQvByteArray& source) {
    if (source.GetCount() > m_dataOutLength) return QV_E_DATA_TOO_LARGE;
    if (m_cdb.GetCount() < m_cdbLength + m_dataOutLength) return QV_E_DATA_TOO_LARGE;
    // Clear what an earlier, longer payload left behind, then copy.
    std::uint8_t* payload = m_cdb.GetData();
    if (m_dataOutLength) std::fill(payload + m_cdbLength, payload + m_cdbLength + m_dataOutLength, std::uint8_t{0});
    return CQvByteArray::CopyRange(source, 0, m_cdb, m_cdbLength, source.GetCount());
}
