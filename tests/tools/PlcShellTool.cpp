// plcshell [OPTIONS] COMMAND [ARGUMENTS...]: runs one command of the runtime's PLC shell over the
// online protocol, as a programming system's shell view does, and prints its answer. It connects
// to 127.0.0.1 (the TCP block driver's port, 11740 by default), over the secure channel when asked
// to, and logs in as a user of the device's user management, or without a user name, which the
// device accepts as long as its user management is not enforced. Every refusal is told with its
// cause on standard error.
//
// A password never crosses the connection in clear: over the secure channel it travels inside
// TLS; without it a login needs --insecure-login and goes scrambled with the protocol's transport
// key, which every client knows, so that it only keeps the password from being read at a glance.
// Without the secure channel the device's communication mode is asked first: a device that
// refuses plain traffic gets nothing else.
#include "OnlineClient.h"
#include "PlcShellClient.h"
#include "SecureTransport.h"
#include "ServiceClient.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string.h>  // explicit_bzero

using namespace velmora::test;

namespace {

constexpr const char* kPasswordVariable = "PLCSHELL_PASSWORD";
constexpr const char* kTransportKeyVariable = "PLCSHELL_TRANSPORT_KEY";
constexpr size_t kTransportKeyLength = 32;
constexpr RTS_UI32 kModeOnlyEncrypted = 3;  // the identification's communication mode (tag 7)
constexpr const char* kNoShellRights = "\r\n<no access rights>\r\n";
// Results the device names a refusal with.
constexpr int kLoginFailed = 1;            // wrong user name or password
constexpr int kAccessDenied = 25;          // the user may not view the device
constexpr int kUserLocked = 61;            // too many wrong passwords in a row
constexpr int kChangePassword = 63;        // the user must still set a password of its own
constexpr RTS_RESULT kPlainRefusedResult = 387;  // the device takes encrypted requests only
constexpr RTS_RESULT kSecureNotReady = 396;
constexpr RTS_RESULT kRequestFailed = 394;  // what a device without encryption answers a TLS package
constexpr RTS_UI32 kDeviceGroup = 1;
constexpr RTS_UI16 kIdentify = 1;
constexpr RTS_UI32 kTagCommunicationMode = 7;
// How long a channel the device closed takes to report why.
constexpr uint32_t kChannelErrorWaitMs = 5000;

const char kPlainRefused[] =
    "the device refuses unencrypted online traffic ([CmpSecureChannel] "
    "SECURITY.CommunicationMode=ONLY_ENCRYPTED): use --secure --cert PATH";

const char kUsage[] =
    "usage: plcshell [--port PORT] [--user NAME] [--secure --cert PATH | --insecure-login]\n"
    "                COMMAND [ARGUMENTS...]\n"
    "       plcshell --help\n"
    "Runs one PLC shell command on the runtime at 127.0.0.1 and prints its answer;\n"
    "\"plcshell ?\" lists the commands with their help.\n"
    "\n"
    "  --port PORT  the runtime's [CmpBlkDrvTcp] ListenPort (default 11740)\n"
    "  --user NAME  log in as this user of the device's user management. The password is\n"
    "               taken from the environment variable PLCSHELL_PASSWORD or, without it, asked\n"
    "               for on the terminal; never from the command line. Without --user the shell\n"
    "               logs in without a user name, which works while the user management is not\n"
    "               enforced. --user needs --secure, or --insecure-login.\n"
    "  --secure     talk over the encrypted secure channel (TLS), as a device with\n"
    "               [CmpSecureChannel] SECURITY.CommunicationMode=ONLY_ENCRYPTED demands.\n"
    "               Without it everything goes unencrypted, and a device that refuses plain\n"
    "               traffic is left before anything but its identification is asked.\n"
    "  --cert PATH  with --secure: the certificates that the device's certificate is checked\n"
    "               against, a certificate file (PEM or DER) or a folder whose certificate files\n"
    "               all count, such as the device's own \".pki/own/cert\". The device's\n"
    "               certificate must be one of them or be issued by one of them, and be valid\n"
    "               now; the names in it are not checked. A device that fails the check gets\n"
    "               nothing, no password either.\n"
    "  --insecure-login\n"
    "               log in with --user without --secure: the password goes scrambled with the\n"
    "               protocol's transport key, which every client knows, so whoever listens on\n"
    "               the way can read it. The key is the runtime's built-in one, or\n"
    "               PLCSHELL_TRANSPORT_KEY (the device's [CmpUserMgr] PasswordTransportKey).\n"
    "  --help       this text\n"
    "\n"
    "Exit status: 0 the command ran, 1 the device refused or could not be reached, 2 wrong usage.\n";

int Usage(const std::string& wrong) {
    fprintf(stderr, "plcshell: %s (plcshell --help lists the options)\n", wrong.c_str());
    return 2;
}

int Fail(const std::string& message) {
    fprintf(stderr, "plcshell: %s\n", message.c_str());
    return 1;
}

struct Options {
    unsigned long port = 11740;
    std::string user;
    bool login = false;  // --user given
    bool secure = false;
    bool insecureLogin = false;  // a login without the secure channel, the risk taken
    std::string cert;
    std::string command;
    std::string arguments;
};

// The options up to the command: what is wrong with them, empty when nothing is.
std::string ParseOptions(int argc, char** argv, Options* pOptions, bool* pHelp) {
    int at = 1;
    for (; at < argc && argv[at][0] == '-'; ++at) {
        const std::string option = argv[at];
        if (option == "--help" || option == "-h") {
            *pHelp = true;
            return "";
        }
        if (option == "--") {
            ++at;
            break;
        }
        if (option == "--secure") {
            pOptions->secure = true;
            continue;
        }
        if (option == "--insecure-login") {
            pOptions->insecureLogin = true;
            continue;
        }
        if (option != "--port" && option != "--user" && option != "--cert") return "unknown option " + option;
        if (at + 1 >= argc) return option + " needs a value";
        const char* value = argv[++at];
        if (option == "--port") {
            char* end = nullptr;
            pOptions->port = strtoul(value, &end, 10);
            if (end == value || *end != '\0' || pOptions->port == 0 || pOptions->port > 65535) {
                return std::string("no port: ") + value;
            }
        } else if (option == "--user") {
            pOptions->user = value;
            pOptions->login = true;
        } else {
            pOptions->cert = value;
        }
    }
    if (pOptions->secure && pOptions->cert.empty()) {
        return "--secure needs --cert PATH: the certificates the device's certificate is checked against";
    }
    if (!pOptions->secure && !pOptions->cert.empty()) return "--cert belongs to --secure";
    if (pOptions->insecureLogin && pOptions->secure) return "--insecure-login is for a login without --secure";
    if (pOptions->insecureLogin && !pOptions->login) return "--insecure-login goes with --user NAME";
    if (pOptions->login && !pOptions->secure && !pOptions->insecureLogin) {
        return "--user without --secure would send the password where whoever listens on the way can read "
               "it: use --secure --cert PATH, or take that risk with --insecure-login";
    }
    if (at >= argc) return "no command";
    pOptions->command = argv[at++];
    for (; at < argc; ++at) {
        pOptions->arguments += (pOptions->arguments.empty() ? "" : " ") + std::string(argv[at]);
    }
    return "";
}

// The terminal while its echo is off, so that an interrupt gives it back as it was.
int s_quietTty = -1;
termios s_ttyBefore{};

void RestoreTerminal(int signo) {
    if (s_quietTty >= 0) tcsetattr(s_quietTty, TCSAFLUSH, &s_ttyBefore);
    signal(signo, SIG_DFL);
    raise(signo);
}

// The password from the environment, or typed on the terminal without echo; false when there
// is neither.
bool ReadPassword(const std::string& user, std::string* pPassword) {
    if (const char* given = getenv(kPasswordVariable)) {
        *pPassword = given;
        return true;
    }
    const int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty < 0) return false;
    // The echo goes off before the prompt is shown: whoever answers the prompt at once (a quick
    // typist, a script) types into a terminal that no longer shows it, and the flush that drops
    // what was typed ahead cannot drop the answer.
    const bool terminal = tcgetattr(tty, &s_ttyBefore) == 0;
    if (terminal) {
        termios quiet = s_ttyBefore;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        s_quietTty = tty;
        for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(signo, RestoreTerminal);
        tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    const std::string prompt = "Password for " + user + ": ";
    bool ok = write(tty, prompt.data(), prompt.size()) == static_cast<ssize_t>(prompt.size());
    char c = 0;
    ssize_t got = 0;
    while ((got = read(tty, &c, 1)) == 1 && c != '\n' && c != '\r') pPassword->push_back(c);
    ok = ok && got >= 0;
    if (terminal) {
        // What was typed after the answer stays for whatever reads the terminal next.
        tcsetattr(tty, TCSADRAIN, &s_ttyBefore);
        s_quietTty = -1;
        for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(signo, SIG_DFL);
    }
    ok = write(tty, "\n", 1) == 1 && ok;
    close(tty);
    return ok;
}

// The transport key of a scrambled login: PLCSHELL_TRANSPORT_KEY, else the built-in one; empty
// when the variable holds no key.
std::string TransportKey() {
    const char* given = getenv(kTransportKeyVariable);
    if (given == nullptr) return kBuiltInTransportKey;
    const std::string key = given;
    const bool printable =
        std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
    return key.size() == kTransportKeyLength && printable ? key : std::string();
}

// The device's result of a login: tag 0x20 in 0x82 (its own reply, or the access-error block's).
int LoginResult(const ServiceReply& reply) {
    const Tag* answer = reply.Find(0x82);
    const Tag* result = answer != nullptr ? answer->Find(0x20) : nullptr;
    return result != nullptr && result->content.size() >= 2 ? result->U16() : -1;
}

// Why the device closed the channel, or gave no answer: it tells with the channel's error.
std::string NoAnswer(const Options& o, OnlineClient& online, const char* what) {
    const RTS_RESULT error = online.WaitChannelError(kChannelErrorWaitMs) ? online.channelError() : ERR_OK;
    if (error == kPlainRefusedResult) return kPlainRefused;
    if (error == kSecureNotReady) {
        return "the device's secure channel is not ready yet (its certificate is still being made): "
               "try again in a moment";
    }
    const std::string closed = std::string("the device closed the channel at the ") + what + " (result " +
                               std::to_string(error) + ")";
    if (error == kRequestFailed && o.secure) {
        return closed + ": does it take encrypted traffic at all ([CmpSecureChannel] "
                        "SECURITY.CommunicationMode=ONLY_PLAIN does not)?";
    }
    if (error != ERR_OK) return closed;
    return std::string("the device did not answer the ") + what;
}

std::string LoginRefusal(const Options& o, int result) {
    const std::string user = "\"" + o.user + "\"";
    switch (result) {
        case kLoginFailed:
            if (!o.login) return "the device's user management is enforced: log in with --user NAME";
            return "the device refused the login of " + user + ": wrong user name or password";
        case kAccessDenied:
            return "user " + user + " may not view the device (access denied on \"Device\")";
        case kUserLocked:
            return "user " + user + " is locked after too many wrong passwords in a row; it may log in again "
                   "when [CmpUserMgr] SECURITY.User_LockTime has passed";
        case kChangePassword:
            return "user " + user + " is not activated: the password is the initial one, which only allows "
                   "choosing a new one, or the user's line in \".UserMgmtDB.csv\" lacks the activated "
                   "property (0x00001000)";
        case -1:
            return "the device's answer to the login holds no result";
        default:
            return "the device refused the login (result " + std::to_string(result) + ")";
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    bool help = false;
    const std::string wrong = ParseOptions(argc, argv, &o, &help);
    if (!wrong.empty()) return Usage(wrong);
    if (help) {
        fputs(kUsage, stdout);
        return 0;
    }
    const std::string key = o.insecureLogin ? TransportKey() : std::string();
    if (o.insecureLogin && key.empty()) {
        return Usage(std::string(kTransportKeyVariable) + " is not 32 printable characters");
    }
    std::string password;
    if (o.login && !ReadPassword(o.user, &password)) {
        return Fail(std::string("no password for \"") + o.user + "\": set " + kPasswordVariable +
                    " or run plcshell on a terminal");
    }

    OnlineClient online;
    const RTS_RESULT connected = online.Connect(static_cast<uint16_t>(o.port));
    if (connected != ERR_OK) {
        return Fail("no channel to 127.0.0.1:" + std::to_string(o.port) + " (result " + std::to_string(connected) +
                    "): is the runtime running with this [CmpBlkDrvTcp] ListenPort?");
    }
    ServiceTransport* transport = &online;
    std::unique_ptr<SecureTransport> secure;
    if (o.secure) {
        secure = std::make_unique<SecureTransport>(online);
        if (secure->TrustOnly(o.cert) != ERR_OK) return Fail("no certificate could be read from " + o.cert);
        if (secure->Handshake() != ERR_OK) {
            const std::string refused = secure->VerifyError();
            if (!refused.empty()) {
                return Fail("the device's certificate did not pass the check against " + o.cert + " (" + refused +
                            "); nothing was sent to it");
            }
            return Fail(NoAnswer(o, online, "TLS handshake"));
        }
        transport = secure.get();
    }

    ServiceClient client(*transport);
    if (!o.secure) {
        // Plain traffic to a device that refuses it ends here: it closes the channel at the
        // identification, or names its mode there.
        const ServiceReply identity = client.Call(kDeviceGroup, kIdentify);
        if (!identity.received) return Fail(NoAnswer(o, online, "identification"));
        const Tag* mode = identity.Find(kTagCommunicationMode);
        if (mode != nullptr && mode->U32() == kModeOnlyEncrypted) return Fail(kPlainRefused);
    }
    // Over TLS the password goes as it is; in plain only scrambled, and only when asked for.
    const ServiceReply login =
        o.insecureLogin ? client.LoginScrambled(o.user, password, key) : client.Login(o.user, password);
    explicit_bzero(password.data(), password.size());
    if (!login.received) return Fail(NoAnswer(o, online, "login"));
    const int result = LoginResult(login);
    if (result != ERR_OK) return Fail(LoginRefusal(o, result));

    bool complete = false;
    const std::string text = PlcShellClient(client).All(o.command, o.arguments, nullptr, &complete);
    online.Close();
    if (text == kNoShellRights) {
        return Fail((o.login ? "user \"" + o.user + "\"" : std::string("a login without a user name")) +
                    " may not use the PLC shell (no right on \"Device.PlcShell\")");
    }
    fputs(text.c_str(), stdout);
    if (!text.empty() && text.back() != '\n') fputc('\n', stdout);
    if (!complete) return Fail("the answer did not come complete");
    return 0;
}
