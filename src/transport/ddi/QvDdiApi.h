// A vendor (or standard SCSI) command as an object: it builds its command block and payload,
// says how many bytes it expects back and for how long to wait, and parses the reply it is
// handed. It is passive; the transport sends it.
//
// m_cdb holds the command block (m_cdbLength bytes: 6, 10 or 16) followed by the data-out
// payload (m_dataOutLength bytes). A constructor that rejects its parameters sets the object's
// result code and an expected length of 0; the caller checks GetLastError() before sending.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/QvBase.h"
#include "foundation/QvByteArray.h"
#include "foundation/QvVersionInfo.h"

inline constexpr std::uint8_t kQvDdiOpcodeIn = 0xC0;   // data from the player
inline constexpr std::uint8_t kQvDdiOpcodeOut = 0xC1;  // data to the player, or no data
inline constexpr std::uint32_t kQvDdiCdbLength = 16;
inline constexpr std::uint32_t kQvDdiTimeout = 120;      // seconds
inline constexpr std::uint32_t kQvDdiLongTimeout = 600;  // seconds

class CQvDdiApi : public CQvBase {
public:
    CQvDdiApi(const char* objectName, std::uint32_t cdbLength, std::uint32_t responseLength,
              std::uint32_t dataOutLength = 0, std::uint32_t timeout = kQvDdiTimeout);
    ~CQvDdiApi() override;
    CQvDdiApi(const CQvDdiApi&) = delete;
    CQvDdiApi& operator=(const CQvDdiApi&) = delete;

    // Writes the command block into m_cdb; a payload set earlier is kept.
    virtual QvResult PrepareCdb() = 0;
    // Keeps a copy of the data-in bytes (only those actually transferred) as the reply and
    // sets m_responseLength to their number. 0, or -1 when the copy cannot be made.
    virtual QvResult ProcessResponse(const CQvByteArray& response);
    // TRUE for commands that send data to the player or carry no data (sent as data-out).
    virtual bool IsDataOut() const { return false; }

    // The last reply; null until one was processed.
    const CQvByteArray* GetResponse() const { return m_response.get(); }
    // The payload part of m_cdb (m_dataOutLength bytes after the command block).
    const std::uint8_t* GetDataOut() const;

    std::uint32_t m_timeout;
    CQvByteArray m_cdb;
    std::unique_ptr<CQvByteArray> m_response;
    std::uint32_t m_cdbLength;
    std::uint32_t m_responseLength;
    std::uint32_t m_dataOutLength;

protected:
    // Rejects the construction: sets the code and expects no reply.
    void Reject(QvResult code);
    // Writes opcode and command code into bytes 0 and 1.
    void PutHeader(std::uint8_t opcode, std::uint8_t command);

    // Reply field reads: -7 when no reply was processed, -3 when the reply is shorter than
    // the field.
    QvResult ReplyByte(std::uint8_t& value, std::uint32_t offset) const;
    QvResult ReplyBool(bool& value, std::uint32_t offset) const;
    QvResult ReplyUShortBE(std::uint16_t& value, std::uint32_t offset) const;
    QvResult ReplyULongBE(std::uint32_t& value, std::uint32_t offset) const;
    QvResult ReplyULongLE(std::uint32_t& value, std::uint32_t offset) const;
    QvResult ReplyUInt64BE(std::uint64_t& value, std::uint32_t offset) const;
    QvResult ReplyUInt64LE(std::uint64_t& value, std::uint32_t offset) const;
    // Copies as many reply bytes as both hold into target (from its start). -7 without a reply.
    QvResult ReplyCopy(CQvByteArray& target) const;
    // Sets the payload from source; -10 when source is longer than the payload; a shorter
    // source leaves the rest zero.
    QvResult SetPayload(const CQvByteArray& source);
};
