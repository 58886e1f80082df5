// External programs: finding them by their cross-platform name, starting them, how they ended,
// bounded waits, and that no child outlives its parent or is left a zombie; their windows,
// found and asked to close by title.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "os/process.h"
#include "os/titled_window.h"
#include "support/fixtures.h"
#include "support/scoped_env.h"

namespace {

using testsupport::TempDir;

constexpr const char* kScript = "#!/bin/sh\nexit 0\n";
// Bounds of real time for a child to do what it was started for; far above what it takes,
// so that only a fault reaches them.
constexpr double kChildEndsMs = 10'000;

std::string MakeFile(const std::string& path, mode_t mode, const std::string& text = kScript) {
  testsupport::WriteText(path, text);
  chmod(path.c_str(), mode);
  return path;
}

std::string Shell() {
  const std::string sh = os::FindProgram("sh", {"/bin", "/usr/bin"});
  EXPECT_FALSE(sh.empty());
  return sh;
}

// A program that runs for half a minute unless ended. Started directly: a shell would run it as
// a child of its own, which outlives a killed shell.
std::string Sleep() {
  const std::string sleep = os::FindProgram("sleep", {"/bin", "/usr/bin"});
  EXPECT_FALSE(sleep.empty());
  return sleep;
}
const std::vector<std::string> kHalfAMinute{"30"};

double RealMsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Whether process `pid` is gone: reaped, so that no entry of it is left.
bool ProcessGone(int pid) {
  return kill(pid, 0) != 0 && errno == ESRCH;
}

// Only the folders given, in order: never PATH, and never a folder named from the working folder
// (a program run as root must not run what its caller's environment chose).
TEST(ProcessFind, SearchesOnlyTheGivenFoldersInOrder) {
  const TempDir a, b, inPath;
  MakeFile(a.File("tool"), 0755);
  MakeFile(b.File("tool"), 0755);
  MakeFile(b.File("onlyb"), 0755);
  MakeFile(inPath.File("inpath"), 0755);
  MakeFile(inPath.File("tool"), 0755);
  const testsupport::ScopedEnv path("PATH", (":.:" + inPath.Path() + ":").c_str());
  const std::string relative =
      std::filesystem::relative(b.Path(), std::filesystem::current_path()).string();
  struct Case {
    const char* name;
    std::vector<std::string> dirs;
    std::string found;
  };
  const Case cases[] = {
      {"tool", {a.Path(), b.Path()}, a.File("tool")},
      {"tool", {b.Path(), a.Path()}, b.File("tool")},
      {"tool", {"", b.Path() + "/"}, b.File("tool")},
      {"onlyb", {a.Path(), b.Path()}, b.File("onlyb")},
      {"inpath", {a.Path()}, ""},
      {"tool", {}, ""},
      {"onlyb", {relative}, ""},
      {"tool.exe", {a.Path()}, a.File("tool")},
      {"tool.EXE", {b.Path()}, b.File("tool")},
      {"Tool.exe", {a.Path(), b.Path()}, ""},
      {"tool.ex", {a.Path()}, ""},
      {"missing.exe", {a.Path(), b.Path()}, ""},
      {".exe", {a.Path()}, ""},
      {"", {a.Path()}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(os::FindProgram(c.name, c.dirs), c.found);
  }
}

TEST(ProcessFind, OnlyARegularFileThisUserMayRunCounts) {
  const TempDir a, b;
  MakeFile(a.File("plain"), 0644);
  MakeFile(b.File("plain"), 0755);
  std::filesystem::create_directory(a.File("folder"));
  MakeFile(b.File("folder"), 0755);
  std::filesystem::create_symlink(b.File("plain"), a.File("link"));
  std::filesystem::create_symlink(a.File("nothing"), a.File("dangling"));
  MakeFile(b.File("dangling"), 0755);
  const testsupport::ScopedEnv path("PATH", nullptr);
  const std::vector<std::string> dirs{a.Path(), b.Path()};
  EXPECT_EQ(os::FindProgram("plain", dirs), b.File("plain"));
  EXPECT_EQ(os::FindProgram("folder", dirs), b.File("folder"));
  EXPECT_EQ(os::FindProgram("link", dirs), a.File("link"));
  EXPECT_EQ(os::FindProgram("dangling", dirs), b.File("dangling"));
  EXPECT_EQ(os::FindProgram("plain", {a.Path()}), "");

  // A name with a folder in it is taken as it stands, never searched for.
  EXPECT_EQ(os::FindProgram(b.File("plain"), dirs), b.File("plain"));
  EXPECT_EQ(os::FindProgram(a.File("plain"), dirs), "");
  EXPECT_EQ(os::FindProgram(a.File("folder"), dirs), "");
  EXPECT_EQ(os::FindProgram(b.File("plain") + ".exe", dirs), "");
}

TEST(ProcessStart, WhatCannotBeRunIsReportedNotStarted) {
  const TempDir dir;
  struct Case {
    const char* label;
    std::string path;
  };
  const Case cases[] = {
      {"missing", dir.File("missing")},
      {"not executable", MakeFile(dir.File("plain"), 0644)},
      {"a folder", dir.Path()},
      {"no program inside", MakeFile(dir.File("garbage"), 0755, "\x01\x02 not a program\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string error;
    EXPECT_EQ(os::ChildProcess::Start(c.path, {}, error), nullptr);
    EXPECT_NE(error.find(c.path), std::string::npos) << error;
    EXPECT_EQ(error.back(), '.') << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

// The arguments arrive whole, the input is empty (a child that reads does not wait for a
// terminal), no descriptor of the parent's is left open in the child, and the status it ends
// with is reported as an exit code or a signal.
TEST(ProcessStart, ArgumentsInputAndHowTheChildEnded) {
  // A descriptor opened without close-on-exec, as a library might leave one.
  const int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  const std::string leakedPath = "/proc/$$/fd/" + std::to_string(leaked);
  struct Case {
    std::string script;
    std::vector<std::string> args;
    os::ChildProcess::Exit exit;
  };
  const Case cases[] = {
      {"exit 0", {}, {false, 0}},
      {"exit 3", {}, {false, 3}},
      {"kill -TERM $$", {}, {true, SIGTERM}},
      {"kill -KILL $$", {}, {true, SIGKILL}},
      {"test \"$1\" = 'two words' && test \"$2\" = '' && test $# = 2 && exit 7",
       {"two words", ""},
       {false, 7}},
      {"read line; exit $?", {}, {false, 1}},
      {"test -e " + leakedPath + " && exit 9; exit 0", {}, {false, 0}},
  };
  const std::string sh = Shell();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    std::vector<std::string> args{"-c", c.script, "sh"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string error;
    const auto child = os::ChildProcess::Start(sh, args, error);
    ASSERT_NE(child, nullptr) << error;
    ASSERT_TRUE(child->WaitExit(kChildEndsMs));
    ASSERT_TRUE(child->Ended());
    EXPECT_EQ(child->Ended()->signalled, c.exit.signalled);
    EXPECT_EQ(child->Ended()->code, c.exit.code);
    EXPECT_EQ(child->Ended()->Succeeded(), !c.exit.signalled && c.exit.code == 0);
    EXPECT_TRUE(child->WaitExit(0));  // asked again, the same answer at once
    EXPECT_EQ(child->Ended()->code, c.exit.code);
    EXPECT_TRUE(ProcessGone(child->Pid()));
  }
  close(leaked);
}

TEST(ProcessWait, TimesOutOnARunningChildAndKillEndsIt) {
  std::string error;
  const auto child = os::ChildProcess::Start(Sleep(), kHalfAMinute, error);
  ASSERT_NE(child, nullptr) << error;
  EXPECT_FALSE(child->Ended());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(child->WaitExit(60));
  EXPECT_GE(RealMsSince(start), 60.0);
  EXPECT_FALSE(child->Ended());

  child->Kill();
  ASSERT_TRUE(child->WaitExit(kChildEndsMs));
  EXPECT_TRUE(child->Ended()->signalled);
  EXPECT_EQ(child->Ended()->code, SIGKILL);
  EXPECT_FALSE(child->Ended()->Succeeded());
  child->Kill();  // an ended child is left alone
}

TEST(ProcessWait, DestroyingKillsAndReapsARunningChild) {
  std::string error;
  auto child = os::ChildProcess::Start(Sleep(), kHalfAMinute, error);
  ASSERT_NE(child, nullptr) << error;
  const int pid = child->Pid();
  ASSERT_FALSE(ProcessGone(pid));
  const auto start = std::chrono::steady_clock::now();
  child.reset();
  EXPECT_LT(RealMsSince(start), kChildEndsMs);
  // Reaped: not a child of this process any more, and no zombie entry left.
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(ProcessGone(pid));
}

// A parent killed outright cannot kill its child; the kernel does, by the parent-death signal.
// This process stands in for the init process meanwhile (a subreaper), so that the orphan
// comes to it and it can see how the orphan ended.
TEST(ProcessWait, ChildDiesWithTheProcessThatStartedIt) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Unsubreaper {
    ~Unsubreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } unsubreaper;

  const TempDir dir;
  const std::string pidFile = dir.File("child.pid");
  std::string error;
  auto launcher =
      os::ChildProcess::Start(VELOTUNE_TEST_LAUNCHER_PATH, {pidFile, Sleep(), "30"}, error);
  ASSERT_NE(launcher, nullptr) << error;
  std::string grandchild;
  for (int i = 0; i < 1000 && grandchild.empty(); ++i) {
    grandchild = testsupport::ReadText(pidFile);
    if (grandchild.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(grandchild.empty()) << "the launcher wrote no process id";
  const int pid = std::stoi(grandchild);
  EXPECT_FALSE(ProcessGone(pid));

  launcher->Kill();
  ASSERT_TRUE(launcher->WaitExit(kChildEndsMs));
  EXPECT_EQ(launcher->Ended()->code, SIGKILL);

  int status = 0;
  int reaped = 0;
  for (int i = 0; i < 1000 && reaped == 0; ++i) {
    reaped = waitpid(pid, &status, WNOHANG);
    if (reaped == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(reaped, pid) << "the orphan still runs or went elsewhere";
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// ---- Windows found by title.

// Every test has a registry of its own: tests run in parallel, and a close request sent by one
// must not reach another's window.
class TitledWindowTest : public ::testing::Test {
 protected:
  std::unique_ptr<os::TitledWindow> Register(const std::string& title) {
    std::string error;
    auto w = os::TitledWindow::Register(title, error);
    EXPECT_NE(w, nullptr) << error;
    return w;
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder_))
      names.push_back(e.path().filename().string());
    return names;
  }

  TempDir runtime_;
  testsupport::ScopedEnv xdg_{"XDG_RUNTIME_DIR", runtime_.Path().c_str()};
  std::string folder_ = runtime_.File("velotune-windows");
};

TEST_F(TitledWindowTest, CloseReachesEveryWindowOfTheTitleAndNoOther) {
  const auto first = Register("Testing Program");
  const auto second = Register("Testing Program");
  const auto prefix = Register("Testing");  // its name's hex begins the other title's
  const auto longer = Register("Testing Program 2");
  ASSERT_TRUE(first && second && prefix && longer);
  EXPECT_EQ(os::WindowRegistryFolder(), folder_);
  EXPECT_EQ(first->Title(), "Testing Program");
  EXPECT_FALSE(first->CloseRequested());

  EXPECT_EQ(os::PostCloseToWindows("Testing Program"), 2);
  // The event loop's descriptor shows the request before it is taken.
  pollfd p{first->Fd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 1);
  EXPECT_TRUE(first->CloseRequested());
  EXPECT_TRUE(second->CloseRequested());
  EXPECT_TRUE(first->CloseRequested());  // it stays requested once taken
  EXPECT_FALSE(prefix->CloseRequested());
  EXPECT_FALSE(longer->CloseRequested());

  EXPECT_EQ(os::PostCloseToWindows("Testing"), 1);
  EXPECT_TRUE(prefix->CloseRequested());
  EXPECT_FALSE(longer->CloseRequested());
  EXPECT_EQ(os::PostCloseToWindows("Nobody"), 0);
}

TEST_F(TitledWindowTest, AnyTitleUpToTheLimitAndNoneBeyond) {
  const std::string longest(os::kMaxWindowTitleBytes, 'x');
  for (const std::string& title :
       {std::string("a/b"), std::string("../.."), std::string("Ünïcödé ✓"),
        std::string("tab\tand\nnewline"), std::string("4142.1"), longest}) {
    SCOPED_TRACE(title);
    const auto w = Register(title);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(os::PostCloseToWindows(title), 1);
    EXPECT_TRUE(w->CloseRequested());
  }
  for (const std::string& title : {longest + "x", std::string()}) {
    std::string error;
    EXPECT_EQ(os::TitledWindow::Register(title, error), nullptr);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(os::PostCloseToWindows(title), 0);
  }
}

TEST_F(TitledWindowTest, WaitForACloseRequestIsBounded) {
  const auto w = Register("Lighting");
  ASSERT_NE(w, nullptr);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(w->WaitCloseRequest(50));
  EXPECT_GE(RealMsSince(start), 50.0);

  start = std::chrono::steady_clock::now();
  std::thread poster([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    os::PostCloseToWindows("Lighting");
  });
  EXPECT_TRUE(w->WaitCloseRequest(kChildEndsMs));
  EXPECT_LT(RealMsSince(start), kChildEndsMs / 2);
  poster.join();
  EXPECT_TRUE(w->WaitCloseRequest(0));
}

// The folder and the sockets are this user's alone, and a window leaves nothing behind.
TEST_F(TitledWindowTest, RegistrationIsPrivateAndRemovedWithTheWindow) {
  auto w = Register("DShow Testing");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(testsupport::FileMode(folder_), 0700u);
  const std::vector<std::string> names = Entries();
  ASSERT_EQ(names.size(), 1u);
  // The title's hex, then this process's id (and a number when it has registered before).
  EXPECT_EQ(names[0].rfind("4453686f772054657374696e67." + std::to_string(getpid()), 0), 0u)
      << names[0];
  EXPECT_EQ(testsupport::FileMode(folder_ + "/" + names[0]) & 0077, 0u);
  w.reset();
  EXPECT_TRUE(Entries().empty());
  EXPECT_EQ(os::PostCloseToWindows("DShow Testing"), 0);
}

// An entry whose owner has gone (killed before it could remove it) is removed by the next
// request and not counted; an entry that is no socket is left alone.
TEST_F(TitledWindowTest, AnEntryWhoseOwnerIsGoneIsRemoved) {
  const auto live = Register("AB");
  ASSERT_NE(live, nullptr);
  const std::string stale = folder_ + "/4142.999999";
  testsupport::LeaveStaleSocket(stale);
  MakeFile(folder_ + "/4142.888888", 0600, "");
  EXPECT_EQ(os::PostCloseToWindows("AB"), 1);
  EXPECT_TRUE(live->CloseRequested());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(stale)));
  EXPECT_TRUE(std::filesystem::exists(folder_ + "/4142.888888"));
}

// A folder that another user could have made, or could enter, is neither used for a new
// window nor searched for requests: a request there could reach another user's socket.
TEST_F(TitledWindowTest, AnUnsafeFolderIsRefused) {
  struct Case {
    const char* label;
    std::function<void(const std::string& folder)> spoil;
  };
  const Case cases[] = {
      {"writable by its group", [](const std::string& f) { chmod(f.c_str(), 0770); }},
      {"open to others", [](const std::string& f) { chmod(f.c_str(), 0701); }},
      {"a symbolic link",
       [](const std::string& f) {
         std::filesystem::rename(f, f + ".real");
         std::filesystem::create_directory_symlink(f + ".real", f);
       }},
      {"not a folder",
       [](const std::string& f) {
         std::filesystem::rename(f, f + ".real");
         testsupport::WriteText(f, "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const TempDir runtime;
    const testsupport::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.Path().c_str());
    const std::string folder = os::WindowRegistryFolder();
    const auto w = Register("Testing Program");
    ASSERT_NE(w, nullptr);
    c.spoil(folder);

    EXPECT_EQ(os::PostCloseToWindows("Testing Program"), 0);
    EXPECT_FALSE(w->CloseRequested());
    std::string error;
    EXPECT_EQ(os::TitledWindow::Register("Testing Program", error), nullptr);
    EXPECT_NE(error.find(folder), std::string::npos) << error;
  }
}

TEST_F(TitledWindowTest, WithoutARuntimeFolderTheRegistryIsInTmp) {
  const testsupport::ScopedEnv noRuntime("XDG_RUNTIME_DIR", nullptr);
  EXPECT_EQ(os::WindowRegistryFolder(), "/tmp/velotune-windows-" + std::to_string(geteuid()));
  const std::string title = "velotune test " + std::to_string(getpid());
  const auto w = Register(title);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(os::PostCloseToWindows(title), 1);
  EXPECT_TRUE(w->CloseRequested());
}

}  // namespace
