// The window's end of the device helper: starts `pkexec <program> --device-helper` once, hands
// it the firmware kit as bytes (read here, with the user's own identity), and turns what the
// helper reports back into the calls a local engine would make on the window: its progress,
// the run's questions, the observer's events, the log, the details. The window keeps running
// as its user; only the helper has privilege.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/QvDeviceWork.h"
#include "engine/QvHelperProtocol.h"
#include "engine/QvRunQuestions.h"
#include "foundation/QvResult.h"

class CQvHelperClient final : public CQvDeviceWork {
public:
    using Target = CQvDeviceWork::Target;
    using ScanOutcome = CQvDeviceWork::ScanOutcome;

    CQvHelperClient() = default;
    ~CQvHelperClient() override;  // a quit, then waits for the helper to end
    CQvHelperClient(const CQvHelperClient&) = delete;
    CQvHelperClient& operator=(const CQvHelperClient&) = delete;

    // The command that starts the helper with privilege: pkexec, the program's absolute path
    // (the one the polkit action names) and --device-helper.
    static std::vector<std::string> PkexecCommand(const std::string& program);

    // Starts the helper and waits for its hello. False, with the reason (the helper's own
    // refusal, or that pkexec refused or is missing), when it does not answer as it should.
    bool Start(const std::vector<std::string>& argv, std::string& problem);
    // Speaks to a helper already started on these pipes (the client owns them from now on),
    // and waits for its hello as Start does.
    bool Attach(int toHelper, int fromHelper, std::string& problem);
    bool Running() const { return m_toHelper >= 0 && !m_broken; }
    // Sends every file of the kit named in `names` from `folder`; false with the reason. A scan
    // under way (on another thread) ends first; idle runs meanwhile (a window services its
    // events, so that the scan's own boxes can be answered).
    bool SendKit(const std::string& folder, const std::vector<std::string>& names, std::string& problem,
                 const std::function<void()>& idle = {});

    // A scan, with its reports delivered to target on the calling thread.
    ScanOutcome Scan(Target& target) override;
    // An update run with these choices; the run's result, options its options word. The
    // questions are put to target.questions on the calling thread.
    QvResult Run(const QvRunChoices& choices, Target& target, std::uint16_t& options) override;
    // Asks what runs to stop at its next safe point (from any thread).
    void Stop() override;
    // Ends the helper: quit, then waits for it. Its exit status (-1 when none ran).
    int Quit();

    static std::uint32_t ChoiceBits(const QvRunChoices& choices);

private:
    bool SendLine(const std::string& line);
    bool WaitForHello(std::string& problem);
    // Reads reports until `until` arrives (returned in out); false when the helper ended or
    // broke the protocol.
    bool Pump(qvhelper::Verb until, Target& target, qvhelper::Message& out);
    void Deliver(const qvhelper::Message& m, Target& target);

    pid_t m_pid = -1;
    int m_toHelper = -1;
    int m_fromHelper = -1;
    std::atomic<bool> m_broken{false};
    std::mutex m_requestMutex;  // one request at a time: a scan, a run or the kit  // also set by a Stop from another thread
    qvhelper::LineSplitter m_splitter;
    std::string m_problem;
    ScanOutcome* m_scan = nullptr;  // the scan under way, for its versions
};
