// The program loads its window from a module that its own file leads to, and nothing else: the
// real program is run from folders laid out as a build tree or an installation, beside stand-ins
// for the module that say which file was loaded. And without the module, the headless mode
// maps no GUI library.
#include "app/quolenwindowmodule.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../protocols/TempDirFixture.h"

namespace quolen {
namespace {

namespace fs = std::filesystem;

// The installed folder under a prefix, as "lib/.../quolentest": the prefix's lib/, whatever part
// the architecture adds.
std::string InstalledFolder() {
  const std::string installed =
      (fs::path("/usr/bin") / WindowModuleFolder).lexically_normal().string();
  EXPECT_EQ(installed.rfind("/usr/lib/", 0), 0u) << installed;
  EXPECT_EQ(installed.find(".."), std::string::npos) << installed;
  return installed.substr(5);
}

TEST(WindowModulePaths, BesideTheProgramThenTheInstalledFolder) {
  EXPECT_STREQ(WindowModuleFile, "quolenwindow.so");
  const std::string lib = InstalledFolder();
  struct Case {
    const char* program;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"/usr/bin/quolentest", {"/usr/bin/quolenwindow.so", "/usr/" + lib + "/quolenwindow.so"}},
      {"/work/clone/build/quolentest",
       {"/work/clone/build/quolenwindow.so", "/work/clone/" + lib + "/quolenwindow.so"}},
      {"/opt/q/bin/quolentest (deleted)",  // the link of a program replaced while it runs
       {"/opt/q/bin/quolenwindow.so", "/opt/q/" + lib + "/quolenwindow.so"}},
      {"/quolentest", {"/quolenwindow.so", "/" + lib + "/quolenwindow.so"}},
  };
  for (const Case& c : cases) EXPECT_EQ(WindowModulePaths(c.program), c.expected) << c.program;
}

struct TRun {
  int Status = -1;  // as waitpid gives it
  std::string Out;
  std::string Err;
};

// Runs `program` with `args` in folder `cwd` with only the environment `env`, and waits for its
// end (a minute at most, then it is killed and the test fails).
TRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                const std::string& cwd, const std::vector<std::string>& env) {
  TRun run;
  std::vector<char*> argv, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return run;
  }
  const pid_t child = fork();
  if (child == 0) {
    // Only calls that are safe between fork and exec.
    if (dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0 || chdir(cwd.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(125);
  }
  close(out[1]);
  close(err[1]);
  if (child < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    close(out[0]);
    close(err[0]);
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&run.Out, &run.Err};
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (poll(fds, 2, 1000) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        into[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  if (open > 0) {
    ADD_FAILURE() << program << " did not end within a minute";
    kill(child, SIGKILL);
    for (const pollfd& f : fds)
      if (f.fd >= 0) close(f.fd);
  }
  waitpid(child, &run.Status, 0);
  return run;
}

// The program's file in a folder of the test's: a hard link where the file system allows it
// (the program is large), else a copy. Either way /proc/self/exe names the new place.
void PlaceProgram(const fs::path& at) {
  fs::create_directories(at.parent_path());
  std::error_code error;
  fs::create_hard_link(QUOLEN_PROGRAM, at, error);
  if (error) fs::copy_file(QUOLEN_PROGRAM, at);
}

void PlaceFile(const char* from, const fs::path& at) {
  fs::create_directories(at.parent_path());
  fs::copy_file(from, at);
}

const std::vector<std::string> NoDisplay = {"PATH=/usr/bin:/bin"};

class WindowModule : public TTempDirTest {};

TEST_F(WindowModule, TheProgramLoadsTheModuleItsOwnFileLeadsTo) {
  // Every layout holds the stand-in in some places; `run` is the path run, `loaded` the module
  // that must be loaded.
  struct Case {
    const char* name;
    std::vector<std::string> modules;
    std::string program;
    std::string run;
    std::string loaded;
  };
  const std::string lib = InstalledFolder();
  const Case cases[] = {
      {"build tree: beside the program",
       {"build/quolenwindow.so"},
       "build/quolentest",
       "build/quolentest",
       "build/quolenwindow.so"},
      {"installed: the lib folder beside bin",
       {"usr/" + lib + "/quolenwindow.so"},
       "usr/bin/quolentest",
       "usr/bin/quolentest",
       "usr/" + lib + "/quolenwindow.so"},
      {"beside the program comes first",
       {"usr/bin/quolenwindow.so", "usr/" + lib + "/quolenwindow.so"},
       "usr/bin/quolentest",
       "usr/bin/quolentest",
       "usr/bin/quolenwindow.so"},
      // A link elsewhere, with a module of its own beside it and in its lib folder: the
      // program's real file decides, not the name it was started by.
      {"started through a link in another folder",
       {"real/bin/quolenwindow.so", "elsewhere/bin/quolenwindow.so",
        "elsewhere/" + lib + "/quolenwindow.so"},
       "real/bin/quolentest",
       "elsewhere/bin/quolentest",
       "real/bin/quolenwindow.so"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = FDir / "layout";
    fs::remove_all(root);
    for (const std::string& module : c.modules) PlaceFile(QUOLEN_FAKE_WINDOW, root / module);
    PlaceProgram(root / c.program);
    if (c.run != c.program) {
      fs::create_directories((root / c.run).parent_path());
      fs::create_symlink(root / c.program, root / c.run);
    }
    const std::string run = (root / c.run).string();
    const TRun got = RunProgram(run, {run}, FDir.string(), NoDisplay);
    ASSERT_TRUE(WIFEXITED(got.Status)) << got.Status << " " << got.Err;
    EXPECT_EQ(WEXITSTATUS(got.Status), 42) << got.Err;
    // The entry gets the program's own arguments.
    EXPECT_EQ(got.Out, "loaded " + (root / c.loaded).string() + " argc 1 argv0 " + run + "\n");
    EXPECT_EQ(got.Err, "");
  }
}

TEST_F(WindowModule, AModuleThatCannotBeLoadedIsOneLineWithItsPathAndExit127) {
  // A good module waits in the working folder and on LD_LIBRARY_PATH: neither may be taken.
  const fs::path decoy = FDir / "decoy";
  PlaceFile(QUOLEN_FAKE_WINDOW, decoy / "quolenwindow.so");
  struct Case {
    const char* name;
    const char* module;  // what lies beside the program (nullptr: nothing; "": a text file)
    std::string named;   // the path the message names, under the layout
    const char* reason;  // a part of the loader's reason
  };
  const Case cases[] = {
      {"no module anywhere", nullptr, InstalledFolder() + "/quolenwindow.so",
       "No such file or directory"},
      {"a file that is no shared object", "", "bin/quolenwindow.so", "invalid ELF header"},
      {"a module without the entry", QUOLEN_FAKE_WINDOW_WITHOUT_ENTRY, "bin/quolenwindow.so",
       "undefined symbol: QuolenRunWindow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = FDir / "layout";
    fs::remove_all(root);
    PlaceProgram(root / "bin/quolentest");
    if (c.module != nullptr && *c.module != '\0') PlaceFile(c.module, root / "bin/quolenwindow.so");
    if (c.module != nullptr && *c.module == '\0')
      std::ofstream(root / "bin/quolenwindow.so") << std::string(200, 'x');
    const std::string run = (root / "bin/quolentest").string();
    const TRun got = RunProgram(run, {run}, decoy.string(),
                                {"PATH=/usr/bin:/bin", "LD_LIBRARY_PATH=" + decoy.string()});
    ASSERT_TRUE(WIFEXITED(got.Status)) << got.Status << " " << got.Err;
    EXPECT_EQ(WEXITSTATUS(got.Status), 127) << got.Out << got.Err;
    EXPECT_EQ(got.Out, "");
    const std::string start =
        "quolentest: cannot load the window module " + (root / c.named).string() + ": ";
    EXPECT_EQ(got.Err.rfind(start, 0), 0u) << got.Err;
    EXPECT_NE(got.Err.find(c.reason, start.size()), std::string::npos) << got.Err;
    EXPECT_EQ(got.Err.find('\n'), got.Err.size() - 1) << "one line: " << got.Err;
  }
}

// The shared objects a running process has mapped, by file name.
std::vector<std::string> MappedLibraries(pid_t pid);

bool Maps(const std::vector<std::string>& mapped, const std::string& prefix) {
  for (const std::string& name : mapped)
    if (name.rfind(prefix, 0) == 0) return true;
  return false;
}

// The real module binds to the real program: every symbol it takes from the program is there (a
// missing one fails the load, which binds at once), and its entry makes the application.
TEST_F(WindowModule, TheProgramsOwnModuleLoadsAndOpensTheWindow) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "Qt's libraries are not built for the thread sanitizer; the window's tests see "
                  "to the window under it";
#endif
  const std::string err = (FDir / "stderr").string();
  const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(errFd, 0);
  char program[] = QUOLEN_PROGRAM;
  char* argv[] = {program, nullptr};
  char path[] = "PATH=/usr/bin:/bin", platform[] = "QT_QPA_PLATFORM=offscreen";
  std::string runtime = "XDG_RUNTIME_DIR=" + FDir.string();
  char* envp[] = {path, platform, runtime.data(), nullptr};
  const pid_t child = fork();
  if (child == 0) {
    if (dup2(errFd, 1) < 0 || dup2(errFd, 2) < 0) _exit(126);
    execve(program, argv, envp);
    _exit(125);
  }
  close(errFd);
  ASSERT_GT(child, 0);
  // The offscreen platform's plugin is loaded by the application object, inside the entry.
  std::vector<std::string> mapped;
  int status = 0;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(child, &status, WNOHANG) == child) {
      ended = true;
      break;
    }
    mapped = MappedLibraries(child);
    if (Maps(mapped, "libqoffscreen")) break;
    const timespec pause{0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  if (!ended) {
    kill(child, SIGTERM);
    waitpid(child, &status, 0);
  }
  std::ifstream said(err);
  const std::string text((std::istreambuf_iterator<char>(said)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(ended) << "ended by itself with " << status << ": " << text;
  EXPECT_TRUE(Maps(mapped, "quolenwindow.so")) << text;
  EXPECT_TRUE(Maps(mapped, "libQt6Widgets")) << text;
  EXPECT_TRUE(Maps(mapped, "libqoffscreen")) << text;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

std::vector<std::string> MappedLibraries(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::vector<std::string> names;
  for (std::string line; std::getline(maps, line);) {
    const std::size_t slash = line.rfind('/');
    if (slash == std::string::npos || line.find(".so", slash) == std::string::npos) continue;
    const std::string name = line.substr(slash + 1);
    if (names.empty() || names.back() != name) names.push_back(name);
  }
  return names;
}

// What a headless server started with `args` (after --headless --port 0) maps once it
// listens: the libraries' names, its listening line and how it ended after a SIGTERM.
struct THeadlessMaps {
  std::vector<std::string> Mapped;
  std::string First;
  int Status = 0;

  bool MapsOne(const char* prefix) const {
    for (const std::string& name : Mapped)
      if (name.rfind(prefix, 0) == 0) return true;
    return false;
  }
  std::string All() const {
    std::string all;
    for (const std::string& name : Mapped) all += name + " ";
    return all;
  }
};

THeadlessMaps MapsOfHeadlessServer(std::vector<std::string> args) {
  int out[2];
  THeadlessMaps result;
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  args.insert(args.begin(), {QUOLEN_PROGRAM, "--headless", "--port", "0"});
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  char path[] = "PATH=/usr/bin:/bin";
  char* envp[] = {path, nullptr};
  const pid_t child = fork();
  if (child == 0) {
    if (dup2(out[1], 1) < 0) _exit(126);
    execve(argv[0], argv.data(), envp);
    _exit(125);
  }
  close(out[1]);
  if (child <= 0) return result;
  // The listening line comes once the server listens, after every library is loaded and
  // started; then the maps are those of a server at work.
  pollfd fd{out[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (result.First.find('\n') == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    if (poll(&fd, 1, 1000) <= 0) continue;
    char c;
    if (read(out[0], &c, 1) != 1) break;
    result.First += c;
  }
  result.Mapped = MappedLibraries(child);
  kill(child, SIGTERM);
  waitpid(child, &result.Status, 0);
  close(out[0]);
  return result;
}

TEST(HeadlessStart, MapsNoGuiLibrary) {
  const THeadlessMaps maps = MapsOfHeadlessServer({});
  ASSERT_EQ(maps.First.rfind("Listening on ", 0), 0u) << maps.First;
  EXPECT_TRUE(WIFEXITED(maps.Status) && WEXITSTATUS(maps.Status) == 0) << maps.Status;

  // The server's own needs are there: the maps were read.
  EXPECT_TRUE(maps.MapsOne("libc.so")) << maps.All();
  for (const std::string& name : maps.Mapped)
    for (const char* gui :
         {"libQt", "libX", "libxcb", "libfontconfig", "libfreetype", "libicu", "libGL", "libEGL",
          "libxkbcommon", "libglib", "libharfbuzz", "quolenwindow"})
      EXPECT_NE(name.rfind(gui, 0), 0u) << name << " is mapped in the headless mode";
}

// OpenSSL is opened for the first TLS context only: without --tls-port neither of its libraries
// is mapped, with it both are.
TEST(HeadlessStart, MapsTheTLSLibraryOnlyForTLS) {
  const THeadlessMaps plain = MapsOfHeadlessServer({});
  ASSERT_EQ(plain.First.rfind("Listening on ", 0), 0u) << plain.First;
  EXPECT_TRUE(plain.MapsOne("libc.so")) << plain.All();
  EXPECT_FALSE(plain.MapsOne("libssl.so")) << plain.All();
  EXPECT_FALSE(plain.MapsOne("libcrypto.so")) << plain.All();

  const THeadlessMaps tls = MapsOfHeadlessServer({"--tls-port", "0", "--tls-self-signed"});
  ASSERT_EQ(tls.First.rfind("Listening on ", 0), 0u) << tls.First;
  EXPECT_NE(tls.First.find(", https on "), std::string::npos) << tls.First;
  EXPECT_TRUE(WIFEXITED(tls.Status) && WEXITSTATUS(tls.Status) == 0) << tls.Status;
  EXPECT_TRUE(tls.MapsOne("libssl.so")) << tls.All();
  EXPECT_TRUE(tls.MapsOne("libcrypto.so")) << tls.All();
}

}  // namespace
}  // namespace quolen
