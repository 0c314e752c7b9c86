/*
 * Runs the window's side of the conversation with the device helper over two pipes. Start launches
 * the process, or Attach takes over existing descriptors, and both wait for the hello before
 * anything else is sent. SendKit, Scan and Run then hold m_requestMutex for one request at a time:
 * they send a line and let Pump read replies until the closing one, while Deliver hands the lines
 * in between to the caller's Target. Once m_broken is set no more lines are sent, and what remains
 * is Quit, which closes the pipes and collects the exit status.
 */
#include "app/QvHelperClient.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine/QvRunObserver.h"
#include "foundation/QvBase.h"
#include "foundation/QvProgress.h"

namespace {

using qvhelper::Verb;

// How long the helper may take to say hello: pkexec's password prompt comes first.
constexpr int kHelloWaitMs = 10 * 60 * 1000;
// Longest single wait in both read loops; in Pump it also sets how soon idle is called when the
// helper is quiet.
constexpr int kPollMs = 50;

}  // namespace

// Quit waits for the helper process to exit, so destruction can block until it has.
CQvHelperClient::~CQvHelperClient() { Quit(); }

std::vector<std::string> CQvHelperClient::PkexecCommand(const std::string& program) {
    return {"pkexec", program, "--device-helper"};
}

// Packs the window's choices into the one number that the run request carries: formatBox and
// autoQuit alone give FormatBox | AutoQuit.
std::uint32_t CQvHelperClient::ChoiceBits(const QvRunChoices& c) {
    using namespace qvhelper::Choice;
    return (c.formatBox ? FormatBox : 0) | (c.format ? Format : 0) | (c.fullErase ? FullErase : 0) |
           (c.eraseMedia ? EraseMedia : 0) | (c.defaultAnswers ? DefaultAnswers : 0) |
           (c.recoverSecondDataDrive ? RecoverSecondDataDrive : 0) | (c.autoQuit ? AutoQuit : 0);
}

bool CQvHelperClient::Start(const std::vector<std::string>& argv, std::string& problem) {
    // One helper per object: a second Start is refused until Quit has collected the first process.
    // This return leaves problem untouched.
    if (m_pid > 0 || argv.empty()) return false;
    int in[2], out[2];
    // All four ends are close-on-exec, so the helper inherits only the copies that dup2 puts on
    // its standard input and output; dup2 clears the flag on those. A stray copy of a write end
    // would keep the reader from seeing the end of the input.
    if (::pipe2(in, O_CLOEXEC) != 0) {
        problem = std::string("no pipe: ") + std::strerror(errno);
        return false;
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
        problem = std::string("no pipe: ") + std::strerror(errno);
        ::close(in[0]);
        ::close(in[1]);
        return false;
    }
    // Built before the fork, since in a program with several threads the child should not allocate
    // memory before exec. The pointers borrow from argv, and execvp needs the closing null.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        problem = std::string("the helper cannot be started: ") + std::strerror(errno);
        for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
        return false;
    }
    // The child returns from execvp only if it failed; _exit then ends it without running the
    // window's exit handlers or flushing its buffers a second time.
    if (pid == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // Recorded before the wait for the hello, so that Quit can collect the child if that wait
    // fails.
    m_pid = pid;
    m_toHelper = in[1];
    m_fromHelper = out[0];
    // A helper that went away makes a write fail, never the window end.
    ::signal(SIGPIPE, SIG_IGN);
    if (WaitForHello(problem)) return true;
    // Closes the pipes and waits for the child, whose exit status explains the failure better than
    // the text from WaitForHello. A refusal the helper put into words is kept for status 127.
    const int status = Quit();
    // pkexec's own statuses: 126 the user dismissed the prompt or was not authorized, 127 no
    // such program or pkexec could not run it.
    if (status == 126) problem = "access to the player was not granted";
    else if (status == 127 && problem.rfind("the device helper refused", 0) != 0)
        problem = "pkexec or the device helper could not be started";
    return false;
}

// The object takes over both descriptors, also when the hello fails, and Quit closes them. No
// process is recorded, so Quit then has nothing to wait for and returns -1.
bool CQvHelperClient::Attach(int toHelper, int fromHelper, std::string& problem) {
    if (m_toHelper >= 0) return false;
    m_toHelper = toHelper;
    m_fromHelper = fromHelper;
    ::signal(SIGPIPE, SIG_IGN);
    return WaitForHello(problem);
}

bool CQvHelperClient::WaitForHello(std::string& problem) {
    // The first line is the hello (or the helper's refusal).
    std::string line;
    // Counts only polls that ran out with nothing to read: 12000 of them at 50 ms make the ten
    // minutes.
    int waited = 0;
    for (;;) {
        const auto got = m_splitter.Next(line);
        if (got == qvhelper::LineSplitter::Got::Line) {
            qvhelper::Message m;
            std::string why;
            if (qvhelper::Decode(line, qvhelper::From::Helper, m, why) && m.verb == Verb::Hello &&
                m.Number(0) == qvhelper::kVersion)
                return true;
            // Decoded again to tell a refusal from everything else. A hello with another version
            // number also ends here, with the second text.
            problem = qvhelper::Decode(line, qvhelper::From::Helper, m, why) && m.verb == Verb::Refused
                          ? "the device helper refused: " + m.Text(0)
                          : "the device helper does not speak this program's protocol";
            break;
        }
        if (got == qvhelper::LineSplitter::Got::Overlong) {
            problem = "the device helper does not speak this program's protocol";
            break;
        }
        pollfd p{m_fromHelper, POLLIN, 0};
        const int r = ::poll(&p, 1, kPollMs);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) {
            waited += kPollMs;
            if (waited >= kHelloWaitMs) {
                problem = "the device helper did not answer";
                break;
            }
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::read(m_fromHelper, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            problem = "the device helper ended before it answered";
            break;
        }
        m_splitter.Feed(buffer, static_cast<std::size_t>(n));
    }
    // Every failed wait ends here. From now on SendLine refuses, and Quit closes the pipes without
    // sending a quit line.
    m_broken = true;
    return false;
}

// A write may take only part of the line, so the loop goes on from where it stopped: if 60 of 100
// bytes went out, the next write offers the other 40. A failure marks the helper broken, as a
// half-sent line cannot be taken back.
bool CQvHelperClient::SendLine(const std::string& line) {
    if (line.empty() || m_toHelper < 0 || m_broken) return false;
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(m_toHelper, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            m_broken = true;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

bool CQvHelperClient::SendKit(const std::string& folder, const std::vector<std::string>& names, std::string& problem,
                              const std::function<void()>& idle) {
    // Another thread may hold the mutex for a whole scan or run, so this tries every 10 ms and
    // calls idle in between instead of blocking.
    std::unique_lock<std::mutex> request(m_requestMutex, std::defer_lock);
    while (!request.try_lock()) {
        if (idle) idle();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A Target with nothing set: lines that arrive during the transfer are handed to nobody, while
    // a refusal still reaches the caller through m_problem.
    Target none;
    for (const std::string& name : names) {
        const std::string path = folder.empty() ? name : folder + "/" + name;
        // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            problem = path + ": " + std::strerror(errno);
            return false;
        }
        std::vector<std::uint8_t> bytes;
        std::uint8_t buffer[65536];
        bool ok = true;
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ok = false;
            if (n <= 0) break;
            bytes.insert(bytes.end(), buffer, buffer + n);
            // Stops at the first block that passes the limit, so an oversized file is not read to
            // its end; the size check below then turns it down.
            if (bytes.size() > qvhelper::kMaxKitFileBytes) break;
        }
        ::close(fd);
        if (!ok || bytes.empty() || bytes.size() > qvhelper::kMaxKitFileBytes) {
            problem = path + (ok ? ": not a firmware file of a size the helper takes" : ": cannot be read");
            return false;
        }
        // The name and total size go first, then the data lines, then the wait for KitOk. The next
        // file starts only after that answer.
        if (!SendLine(qvhelper::Encode(Verb::Kit, {name, qvhelper::Number(static_cast<std::int64_t>(bytes.size()))}))) {
            problem = name + ": the device helper is gone";
            return false;
        }
        for (std::size_t at = 0; at < bytes.size(); at += qvhelper::kKitChunk) {
            // The last piece may be shorter: with a chunk of 4 and 10 bytes the sizes are 4, 4 and
            // 2.
            const std::size_t size = std::min(qvhelper::kKitChunk, bytes.size() - at);
            if (!SendLine(qvhelper::Encode(Verb::KitData, {qvhelper::Bytes(bytes.data() + at, size)}))) {
                problem = name + ": the device helper is gone";
                return false;
            }
        }
        qvhelper::Message m;
        // Emptied so that a refusal from an earlier request is not reported for this file.
        m_problem.clear();
        if (!Pump(Verb::KitOk, none, m) || m.Text(0) != name) {
            problem = name + ": " + (m_problem.empty() ? "the device helper did not take it" : m_problem);
            return false;
        }
    }
    return true;
}

CQvHelperClient::ScanOutcome CQvHelperClient::Scan(Target& target) {
    std::lock_guard<std::mutex> request(m_requestMutex);
    ScanOutcome outcome;
    if (!SendLine(qvhelper::Encode(Verb::Scan))) return outcome;
    // Lets Deliver store the version texts that arrive before the closing line. It points to a
    // local variable, so it must be cleared before this method returns.
    m_scan = &outcome;
    qvhelper::Message m;
    // If the helper is lost, these three fields keep their initial values, though versions already
    // received stay in the outcome.
    if (Pump(Verb::Scanned, target, m)) {
        outcome.result = static_cast<QvResult>(m.Number(0));
        outcome.usable = m.Number(1) != 0;
        outcome.severalPlayers = m.Number(2) != 0;
    }
    m_scan = nullptr;
    return outcome;
}

QvResult CQvHelperClient::Run(const QvRunChoices& choices, Target& target, std::uint16_t& options) {
    std::lock_guard<std::mutex> request(m_requestMutex);
    // Set first so that the caller reads 0 options on both failure returns. A helper that cannot
    // be reached or goes away is reported like a player that is not connected.
    options = 0;
    if (!SendLine(qvhelper::Encode(Verb::Run, {qvhelper::Number(ChoiceBits(choices))})))
        return QV_E_DEVICE_NOT_CONNECTED;
    qvhelper::Message m;
    if (!Pump(Verb::Done, target, m)) return QV_E_DEVICE_NOT_CONNECTED;
    options = static_cast<std::uint16_t>(m.Number(1));
    return static_cast<QvResult>(m.Number(0));
}

// Takes no m_requestMutex: Run holds it until the helper reports Done, so waiting for it would
// send the stop only after the run was over.
void CQvHelperClient::Stop() { SendLine(qvhelper::Encode(Verb::Stop)); }

// Returns true with the awaited message in out, which is not passed to Deliver. Callbacks in
// target run on the calling thread while the request's mutex is held, so they must not start
// another request.
bool CQvHelperClient::Pump(Verb until, Target& target, qvhelper::Message& out) {
    std::string line;
    for (;;) {
        // Uses up the lines already buffered before polling, because one read can bring several
        // and poll knows nothing of those. Lines after the awaited one stay in m_splitter for the
        // next call.
        for (;;) {
            const auto got = m_splitter.Next(line);
            if (got == qvhelper::LineSplitter::Got::Nothing) break;
            std::string why;
            if (got == qvhelper::LineSplitter::Got::Overlong ||
                !qvhelper::Decode(line, qvhelper::From::Helper, out, why)) {
                // A helper that breaks the protocol is not trusted with anything more.
                m_broken = true;
                if (target.log) target.log->Log("The device helper sent a broken line; it is no longer used.");
                return false;
            }
            if (out.verb == until) return true;
            if (out.verb == Verb::Refused) {
                m_problem = out.Text(0);
                if (target.log) target.log->Log("The device helper refused: " + out.Text(0));
                // A refusal ends the wait only for a kit file. Scan and Run note it and go on
                // reading until their own closing line.
                if (until == Verb::KitOk) return false;
                continue;
            }
            Deliver(out, target);
        }
        if (m_fromHelper < 0 || m_broken) return false;
        pollfd p{m_fromHelper, POLLIN, 0};
        const int r = ::poll(&p, 1, kPollMs);
        if (r < 0 && errno != EINTR) return false;
        // Reached on a timeout and also when a signal interrupted the poll; both give the caller a
        // turn.
        if (r <= 0) {
            if (target.idle) target.idle();
            continue;
        }
        char buffer[65536];
        const ssize_t n = ::read(m_fromHelper, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            m_broken = true;
            if (target.log) target.log->Log("The device helper ended.");
            return false;
        }
        m_splitter.Feed(buffer, static_cast<std::size_t>(n));
    }
}

// Passes one report on to whichever receivers the Target has; a missing one just means the report
// is dropped. Ask and Inform are the two that send a line back.
void CQvHelperClient::Deliver(const qvhelper::Message& m, Target& t) {
    const auto n = [&m](std::size_t i) { return static_cast<std::int32_t>(m.Number(i)); };
    switch (m.verb) {
    case Verb::Log:
        if (t.log) t.log->Log(m.Text(0));
        break;
    case Verb::Operation:
        if (t.progress) t.progress->BeginOperation(n(0), n(1));
        break;
    case Verb::DriveOperation:
        if (t.progress) t.progress->BeginDriveOperation(n(0), n(1), n(2));
        break;
    case Verb::OverallSteps:
        if (t.progress) t.progress->SetOverallSteps(n(0));
        break;
    case Verb::Step:
        if (t.progress) t.progress->Step(n(0));
        break;
    case Verb::StepOverall:
        if (t.progress) t.progress->StepOverall();
        break;
    case Verb::DeviceMode:
        if (t.progress) t.progress->ShowDeviceMode();
        if (t.observer) t.observer->OnMode(m.Text(0));
        break;
    case Verb::Busy:
        if (t.progress) {
            if (m.Number(0))
                t.progress->BeginUpdate();
            else
                t.progress->EndUpdate();
        }
        break;
    case Verb::RunBegin:
        if (t.observer) t.observer->OnRunBegin();
        break;
    case Verb::RunEnd:
        if (t.observer) t.observer->OnRunEnd(static_cast<std::uint16_t>(m.Number(0)));
        break;
    case Verb::Versions:
        // Set only during Scan; versions that arrive during a run go to the observer alone.
        if (m_scan) {
            m_scan->current = m.Text(0);
            m_scan->upgrade = m.Text(1);
        }
        if (t.observer) t.observer->OnVersions(m.Text(0), m.Text(1));
        break;
    case Verb::Fact:
        if (t.observer) t.observer->OnFact(m.Text(0), m.Text(1));
        break;
    case Verb::Detail:
        if (t.detail) t.detail(m.Text(0), m.Text(1));
        break;
    case Verb::Ask: {
        // No window to ask: No, as a declined question leaves everything as it was.
        const bool yes = t.questions && t.questions->Confirm(static_cast<QvRunQuestion>(m.Number(0)));
        SendLine(qvhelper::Encode(Verb::Answer, {yes ? "1" : "0"}));
        break;
    }
    // The answer goes out after Inform has returned, and also when there is nobody to inform.
    // Unlike Ask, its value is fixed.
    case Verb::Inform:
        if (t.questions) t.questions->Inform(static_cast<QvRunNotice>(m.Number(0)));
        SendLine(qvhelper::Encode(Verb::Answer, {"1"}));
        break;
    case Verb::Report:
        if (t.questions) t.questions->Report(static_cast<QvResult>(m.Number(0)));
        break;
    case Verb::FormatChosen:
        if (t.questions) t.questions->ShowFormatChosen(m.Number(0) != 0);
        break;
    case Verb::ClearProgress:
        if (t.questions) t.questions->ClearProgress();
        break;
    case Verb::ShowVersions:
        if (t.questions) t.questions->ShowVersions();
        break;
    default:
        break;
    }
}

// Closing the pipe comes before the wait because the helper also ends when its input does, even if
// no quit line could be sent. The members are reset, so a second call closes nothing and returns
// -1.
int CQvHelperClient::Quit() {
    if (m_toHelper >= 0 && !m_broken) SendLine(qvhelper::Encode(Verb::Quit));
    if (m_toHelper >= 0) ::close(m_toHelper);
    m_toHelper = -1;
    if (m_fromHelper >= 0) ::close(m_fromHelper);
    m_fromHelper = -1;
    if (m_pid <= 0) return -1;
    int st = 0;
    while (::waitpid(m_pid, &st, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
    // A helper killed by a signal gives 128 plus its number, so signal 9 gives 137.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}
