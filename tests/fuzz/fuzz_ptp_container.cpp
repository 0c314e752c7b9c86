// PTP containers as they come off the bulk pipe, the DeviceInfo dataset, and the command and
// response records of the MTP service.
#include "QvFuzzCheck.h"
#include "platform/linux/QvLinuxPtp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qvlinux;
    for (const bool partial : {false, true}) {
        PtpContainer c;
        if (ParsePtpContainer(data, size, c, partial)) {
            QV_FUZZ_CHECK(c.length >= ptp::kHeaderSize);
            QV_FUZZ_CHECK(c.params.size() <= 5);
            QV_FUZZ_CHECK(c.payload.size() <= size);
            std::uint8_t record[ptp::kResponseRecordSize];
            FillMtpResponseRecord(c, record);
            // A command built from what was parsed parses back to the same command.
            if (c.type == ptp::kTypeCommand && !partial) {
                const auto built = BuildPtpCommand(c.code, c.transactionId, c.params);
                PtpContainer back;
                QV_FUZZ_CHECK(ParsePtpContainer(built.data(), built.size(), back));
                QV_FUZZ_CHECK(back.code == c.code && back.params == c.params);
            }
        }
    }
    std::string manufacturer;
    (void)ParseDeviceInfoManufacturer(std::vector<std::uint8_t>(data, data + size), manufacturer);
    if (size >= ptp::kCommandRecordSize) {
        MtpCommand command;
        if (ParseMtpCommandRecord(data, command) == 0) QV_FUZZ_CHECK(command.params.size() <= 5);
    }
    (void)Utf16LeToUtf8(data, size / 2);
    return 0;
}
