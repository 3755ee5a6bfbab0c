// Which board the process runs on.
#include "Board.h"

#include "BoardIo.h"
#include "HardwareBoard.h"
#include "PalDebugOut.h"
#include "PalProgram.h"
#include "SimBoard.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

namespace pal::board {

namespace io {
std::atomic<const AccessHooks*> g_hooks{nullptr};
}  // namespace io

namespace {

// g_lock serializes opening and closing. g_board owns the board, while g_current and g_sim are
// plain pointers to the same object that readers load without the lock.
std::mutex g_lock;
std::unique_ptr<Board> g_board;
std::atomic<Board*> g_current{nullptr};
std::atomic<SimBoard*> g_sim{nullptr};
thread_local uint32_t t_lastError = 0;

// Runs with g_lock held and after Uninstall, so g_board is empty here. The simulated board's
// access hooks go in before g_current is stored, because from then on other threads can pick up
// the board without locking.
void Install(std::unique_ptr<Board> board) {
    if (auto* sim = dynamic_cast<SimBoard*>(board.get())) {
        g_sim.store(sim);
        sim->InstallAccessHooks();
    } else {
        g_sim.store(nullptr);
    }
    g_current.store(board.get());
    g_board = std::move(board);
}

// The pointers are cleared before the board is destroyed, so a new TheBoard call waits for the
// lock instead of finding a dying board. References handed out earlier dangle afterwards.
void Uninstall() {
    g_current.store(nullptr);
    g_sim.store(nullptr);
    g_board.reset();
}

// The old board closes before the new one opens, so a failure leaves none installed. `error` must
// not be null.
bool OpenLocked(const BoardDescription& description, std::string* error) {
    Uninstall();
    std::string kind = description.Get("Board", "Kind").value_or("simulated");
    std::unique_ptr<Board> board;
    if (SameName(kind, "simulated")) {
        board = SimBoard::Open(description, error);
    } else if (SameName(kind, "hardware")) {
        board = HardwareBoard::Open(description, error);
    } else {
        *error = "unknown board kind \"" + kind + "\" (simulated or hardware)";
    }
    if (!board) return false;
    Install(std::move(board));
    return true;
}

bool ParseAndOpen(std::string_view text, const std::string& baseDirectory, std::string* error) {
    std::vector<std::string> problems;
    BoardDescription description = BoardDescription::Parse(text, &problems);
    // Problems in the description are only reported; opening goes on with what was parsed.
    for (const std::string& problem : problems) DebugOutWrite("Board: description " + problem + "\r\n");
    description.SetBaseDirectory(baseDirectory);
    return OpenLocked(description, error);
}

// "/a/Board.cfg" gives "/a", "/Board.cfg" gives "/" and "Board.cfg" gives ".".
std::string DirectoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool OpenFileLocked(const std::string& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // No description: the simulated board with its defaults, beside the description's place.
        return ParseAndOpen("", DirectoryOf(path), error);
    }
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        *error = "cannot read the board description " + path;
        // OpenLocked is not reached on this path, so the previous board is closed here, as after
        // other failures.
        Uninstall();
        return false;
    }
    return ParseAndOpen(text.str(), DirectoryOf(path), error);
}

}  // namespace

std::string DefaultDescriptionPath() {
    const char* path = std::getenv("VELMORA_BOARD");
    // An empty variable counts as unset.
    if (path != nullptr && *path != '\0') return path;
    return pal::ProgramDirectory() + "/Board.cfg";
}

Board& TheBoard() {
    if (Board* board = g_current.load()) return *board;
    std::lock_guard<std::mutex> guard(g_lock);
    // Another thread may have opened the board while this one waited for the lock. After
    // CloseBoard or a failed OpenBoard, this opens the default description again.
    if (!g_board) {
        std::string error;
        const std::string path = DefaultDescriptionPath();
        if (!OpenFileLocked(path, &error)) {
            DebugOutWrite("Board: " + error + "; no board services\r\n");
            // Installing a fallback keeps later calls from retrying the failed open.
            Install(std::make_unique<NoImageBoard>(BoardDescription{}));
        }
    }
    return *g_board;
}

SimBoard* TheSimBoard() {
    // Opens the board if there is none yet, which sets g_sim.
    TheBoard();
    return g_sim.load();
}

bool OpenBoard(const std::string& descriptionPath, std::string* error) {
    std::lock_guard<std::mutex> guard(g_lock);
    return OpenFileLocked(descriptionPath, error);
}

bool OpenBoardFromText(std::string_view text, const std::string& baseDirectory, std::string* error) {
    std::lock_guard<std::mutex> guard(g_lock);
    return ParseAndOpen(text, baseDirectory, error);
}

void CloseBoard() {
    std::lock_guard<std::mutex> guard(g_lock);
    Uninstall();
}

uint32_t GetLastError() { return t_lastError; }

void SetLastError(uint32_t error) { t_lastError = error; }

}  // namespace pal::board
