// Installing like a real program: the build installed into a temporary prefix holds the
// programs, their data files, the desktop entry and the icons, manual pages that man reads
// without a warning, systemd units that systemd accepts, copyright and changelog; the
// installed program finds its help there when started in a folder without one. The two
// packages' parts split the installation between them. Also where data files are looked up.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "defs/semdef.h"
#include "platform/os2.h"
#include "e2e.h"
#include "tempdir.h"

namespace {

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A gzip file as Debian wants it: maximum compression (as gzip -9 marks it), neither the
// original name nor a time stamp in the header, so that the same text gives the same bytes.
::testing::AssertionResult IsDebianGzip(const std::string& bytes) {
  if (bytes.size() < 18 || bytes.compare(0, 3, "\x1f\x8b\x08", 3) != 0)
    return ::testing::AssertionFailure() << "no gzip file";
  if (bytes[3] & 0x08) return ::testing::AssertionFailure() << "the original file name is stored";
  if (bytes.compare(4, 4, std::string(4, '\0')) != 0) return ::testing::AssertionFailure() << "a time stamp is stored";
  if (bytes[8] != 2) return ::testing::AssertionFailure() << "not compressed with -9";
  return ::testing::AssertionSuccess();
}

// Width and height from a PNG file's header; 0 x 0 when it is no PNG.
std::pair<unsigned, unsigned> PngSize(const std::string& bytes) {
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes.compare(12, 4, "IHDR") != 0)
    return {0, 0};
  auto be32 = [&](size_t at) {
    unsigned v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

class Install : public TempDirTest {
 protected:
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    TempDirTest::TearDown();
  }

  // cmake --install of the build into prefix, of one component when one is named; its
  // output goes to install.log.
  static int InstallInto(const std::string& prefix, const std::string& component = "") {
    std::string command = std::string("'") + KELVRIN_CMAKE + "' --install '" + KELVRIN_BUILD_DIR + "' --prefix '" +
                          prefix + "'" + (component.empty() ? "" : " --component " + component) +
                          " > install.log 2>&1";
    return std::system(command.c_str());
  }

  // Every file and link below prefix, relative to it, sorted, one a line.
  static std::string FilesBelow(const std::string& prefix) {
    if (Run("(cd '" + prefix + "' && find . ! -type d | sed 's|^\\./||' | LC_ALL=C sort)") != 0) return "find failed";
    return ReadFile("out.log");
  }

  // Runs a shell command with its standard output in out.log and its errors in err.log.
  static int Run(const std::string& command) {
    int status = std::system((command + " > out.log 2> err.log").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // A profile with one definition: semaphore go.sem, deleted when found, starts the test
  // helper; checked every second; not the first run, so no README window opens.
  static void WriteProfile() {
    SEMDEF def;
    memset(&def, 0, sizeof def);
    InitSemDef(&def);
    strcpy(def.szSemFile, "go.sem");
    snprintf(def.szProgram, sizeof def.szProgram, "%s", KELVRIN_TEST_HELPER);
    def.fAutoDelete = TRUE;
    def.progType = PROG_DEFAULT;
    HINI hini = PrfOpenProfile(0, "kelvrin.ini");
    ASSERT_NE(hini, 0u);
    PrfWriteProfileString(hini, "Kelvrin", "SemCount", "1");
    PrfWriteProfileString(hini, "Kelvrin", "IDLE", "1");
    PrfWriteProfileString(hini, "Kelvrin", "Version", "149");
    PrfWriteProfileData(hini, "Kelvrin", "SEM000", &def, sizeof def);
    ASSERT_TRUE(PrfCloseProfile(hini));
  }

  pid_t pid = -1;
};

TEST_F(Install, InstallsProgramDataDesktopEntryAndIcons) {
  std::string prefix = dir_ + "/prefix";
  ASSERT_EQ(InstallInto(prefix), 0) << ReadFile("install.log");

  std::vector<std::string> programs = {"kelvrin"};
#ifdef KELVRIN_INSTALLS_KELVRIND
  programs.push_back("kelvrind");
#endif
#ifdef KELVRIN_INSTALLS_KELVRINCTL
  programs.push_back("kelvrinctl");
#endif
  for (const std::string& program : programs) {
    struct stat st;
    ASSERT_EQ(stat((prefix + "/bin/" + program).c_str(), &st), 0) << program << " is not installed";
    EXPECT_TRUE(st.st_mode & S_IXUSR) << "bin/" << program << " is not executable";
  }
  for (const char* name : {"KELVRIN.HLP", "README.TXT"}) {
    EXPECT_EQ(ReadFile(prefix + "/share/kelvrin/" + name), ReadFile(std::string(KELVRIN_SOURCE_DIR) + "/res/" + name))
        << name << " is not installed as shipped";
  }

  std::string desktop = prefix + "/share/applications/kelvrin.desktop";
  std::string entry = ReadFile(desktop);
  for (const char* line : {"Type=Application\n", "Name=Kelvrin\n", "Exec=kelvrin\n", "Icon=kelvrin\n",
                           "Comment=Semaphore-Verwaltung: startet Programme, sobald eine Semaphore-Datei erscheint\n"}) {
    EXPECT_NE(entry.find(line), std::string::npos) << "the desktop entry lacks " << line;
  }
  EXPECT_EQ(std::system(("desktop-file-validate '" + desktop + "' > validate.log 2>&1").c_str()), 0)
      << ReadFile("validate.log");

  for (unsigned size : {16u, 32u, 48u}) {
    std::string icon = prefix + "/share/icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) +
                       "/apps/kelvrin.png";
    EXPECT_EQ(PngSize(ReadFile(icon)), std::make_pair(size, size)) << icon;
  }
}

// Checked as lintian checks them: every warning of man and groff counts, and the name line
// must give the index (whatis) entry.
TEST_F(Install, InstallsManualPagesThatManReadsWithoutWarnings) {
  std::string prefix = dir_ + "/prefix";
  ASSERT_EQ(InstallInto(prefix), 0) << ReadFile("install.log");

  struct Page {
    const char* file;
    const char* whatis;
  };
  for (const Page& page : {Page{"man1/kelvrin.1.gz", "\"kelvrin - Semaphore-Verwaltung: startet Programme"},
                           Page{"man8/kelvrind.8.gz", "\"kelvrind - Kelvrin ohne Fenster: "},
                           Page{"man1/kelvrinctl.1.gz", "\"kelvrinctl - steuert Kelvrin "}}) {
    SCOPED_TRACE(page.file);
    std::string path = prefix + "/share/man/" + page.file;
    ASSERT_TRUE(IsDebianGzip(ReadFile(path)));

    EXPECT_EQ(Run("LC_ALL=C.UTF-8 MANROFFSEQ= MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z '" + path + "'"), 0);
    EXPECT_EQ(ReadFile("err.log"), "");
    ASSERT_EQ(Run("lexgrog '" + path + "'"), 0) << ReadFile("out.log") << ReadFile("err.log");
    EXPECT_NE(ReadFile("out.log").find(page.whatis), std::string::npos) << ReadFile("out.log");

    // German text and the version filled in, as a reader sees the page.
    ASSERT_EQ(Run("LC_ALL=C.UTF-8 MANWIDTH=100 man -l '" + path + "'"), 0) << ReadFile("err.log");
    std::string text = ReadFile("out.log");
    for (const char* part : {"BEZEICHNUNG", "ÜBERSICHT", "BESCHREIBUNG", "SIEHE AUCH"})
      EXPECT_NE(text.find(part), std::string::npos) << "no section " << part << " in\n" << text;
    EXPECT_EQ(text.find("@KELVRIN_"), std::string::npos) << "a placeholder is left in\n" << text;
    EXPECT_NE(text.find("Kelvrin 1."), std::string::npos) << "no version in the footer of\n" << text;
  }
}

// The units as the installation writes them, with the installed kelvrind, checked by systemd
// itself; their manual pages are found through MANPATH.
TEST_F(Install, InstallsSystemdUnitsThatSystemdAccepts) {
  std::string prefix = dir_ + "/prefix";
  ASSERT_EQ(InstallInto(prefix), 0) << ReadFile("install.log");
  std::string daemon = prefix + "/bin/kelvrind";
#ifndef KELVRIN_INSTALLS_KELVRIND
  // Until kelvrind is built here, a stand-in for systemd to find.
  ASSERT_FALSE(Exists(daemon)) << "kelvrind is installed but the test does not know it is built";
  ASSERT_EQ(Run("cp /bin/true '" + daemon + "'"), 0) << ReadFile("err.log");
#endif
  ASSERT_EQ(mkdir("runtime", 0700), 0);  // the user manager's runtime folder

  struct Unit {
    std::string file, manager, execStart;
  };
  for (const Unit& unit : {Unit{"lib/systemd/system/kelvrind@.service", "", daemon + " -C %f"},
                           Unit{"lib/systemd/user/kelvrind.service", "--user", daemon + " -C %h/.local/share/kelvrin"}}) {
    SCOPED_TRACE(unit.file);
    std::string path = prefix + "/" + unit.file;
    std::string text = ReadFile(path);
    EXPECT_NE(text.find("\nExecStart=" + unit.execStart + "\n"), std::string::npos)
        << "the unit does not start the installed kelvrind:\n" << text;

    EXPECT_EQ(Run("MANPATH='" + prefix + "/share/man' XDG_RUNTIME_DIR='" + dir_ + "/runtime' systemd-analyze verify " +
                  unit.manager + " '" + path + "'"),
              0)
        << ReadFile("err.log");
    // Warnings leave the exit status 0; every one about the unit names it.
    std::string said = ReadFile("out.log") + ReadFile("err.log");
    EXPECT_EQ(said.find("kelvrind"), std::string::npos) << said;
  }
}

TEST_F(Install, InstallsCopyrightAndChangelogWhereDebianLooks) {
  std::string prefix = dir_ + "/prefix";
  ASSERT_EQ(InstallInto(prefix), 0) << ReadFile("install.log");
  for (const char* package : {"kelvrin", "kelvrind"}) {
    SCOPED_TRACE(package);
    std::string doc = prefix + "/share/doc/" + package + "/";

    EXPECT_EQ(ReadFile(doc + "copyright").rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0), 0u)
        << "no machine-readable copyright file";
    std::string changelog = doc + "changelog.gz";
    ASSERT_TRUE(IsDebianGzip(ReadFile(changelog)));
    ASSERT_EQ(Run("gzip -dc '" + changelog + "'"), 0);
    ASSERT_EQ(rename("out.log", "changelog"), 0);
    EXPECT_EQ(Run("dpkg-parsechangelog -l changelog -S Version"), 0) << ReadFile("err.log");
    EXPECT_EQ(ReadFile("err.log"), "");
  }
}

// The packages are made of the components: kelvrind holds what a machine without a window
// system needs and nothing more, kelvrin the rest. A file installed in neither would be in
// no package.
TEST_F(Install, ComponentsSplitTheInstallationBetweenThePackages) {
  ASSERT_EQ(InstallInto(dir_ + "/all"), 0) << ReadFile("install.log");
  ASSERT_EQ(InstallInto(dir_ + "/kelvrind", "kelvrind"), 0) << ReadFile("install.log");
  ASSERT_EQ(InstallInto(dir_ + "/kelvrin", "kelvrin"), 0) << ReadFile("install.log");
  std::string daemon = FilesBelow(dir_ + "/kelvrind");
  std::string window = FilesBelow(dir_ + "/kelvrin");

  EXPECT_EQ(daemon,
            "bin/kelvrinctl\n"
            "bin/kelvrind\n"
            "lib/systemd/system/kelvrind@.service\n"
            "lib/systemd/user/kelvrind.service\n"
            "share/doc/kelvrind/changelog.gz\n"
            "share/doc/kelvrind/copyright\n"
            "share/man/man1/kelvrinctl.1.gz\n"
            "share/man/man8/kelvrind.8.gz\n");
  for (const char* part : {"bin/kelvrin\n", "share/kelvrin/KELVRIN.HLP\n", "share/applications/kelvrin.desktop\n",
                           "share/man/man1/kelvrin.1.gz\n", "share/doc/kelvrin/copyright\n"})
    EXPECT_NE(window.find(part), std::string::npos) << "the window program's part lacks " << part << window;
  EXPECT_EQ(window.find("kelvrind"), std::string::npos) << "the window program's part holds kelvrind's files:\n" << window;

  std::set<std::string> both;
  for (const std::string* part : {&daemon, &window}) {
    std::istringstream lines(*part);
    for (std::string line; std::getline(lines, line);) both.insert(line);
  }
  std::string joined;
  for (const std::string& line : both) joined += line + "\n";
  EXPECT_EQ(joined, FilesBelow(dir_ + "/all")) << "files installed, but in neither package";
}

TEST_F(Install, InstalledProgramFindsItsHelpOutsideTheCurrentFolder) {
  std::string prefix = dir_ + "/prefix";
  ASSERT_EQ(InstallInto(prefix), 0) << ReadFile("install.log");
  ASSERT_EQ(mkdir("run", 0700), 0);
  ASSERT_EQ(chdir("run"), 0);
  WriteProfile();
  ASSERT_FALSE(Exists("KELVRIN.HLP"));

  std::string binary = prefix + "/bin/kelvrin";
  std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen", "PATH=/usr/bin:/bin", "HOME=" + dir_,
                                  "KELVRIN_TESTPROG_OUT=" + dir_ + "/out.txt"};
  if (const char* asan = getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + asan);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {binary.data(), nullptr};
  ASSERT_EQ(posix_spawn(&pid, binary.c_str(), nullptr, nullptr, argv, envp.data()), 0);

  // A missing help library would hold the start in its warning box, before the watcher runs.
  WriteFile("go.sem", "");
  ASSERT_TRUE(WaitFor([] { return !Exists("go.sem"); }, 20000))
      << "the semaphore was not taken: the installed program did not find its help, or did not start";
  EXPECT_TRUE(WaitFor([&] { return ReadFile(dir_ + "/out.txt").find("cwd=") != std::string::npos; }, 20000))
      << "the configured program did not run";

  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_TRUE(WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20000)) << "no end after SIGTERM";
  pid = -1;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST_F(Install, DataFilesAreLookedUpInTheCurrentFolderFirst) {
  char path[512];
  // None here, none beside the test program, none installed under this name.
  EXPECT_FALSE(PmQueryDataFile("KELVRIN-NO-SUCH-FILE.TXT", path, sizeof path));
  EXPECT_STREQ(path, "");

  WriteFile("README.TXT", "hier");
  ASSERT_TRUE(PmQueryDataFile("README.TXT", path, sizeof path));
  EXPECT_STREQ(path, "README.TXT");

  std::string absolute = dir_ + "/README.TXT";
  ASSERT_TRUE(PmQueryDataFile(absolute.c_str(), path, sizeof path));
  EXPECT_EQ(std::string(path), absolute);
  // A path that does not fit is not given cut.
  EXPECT_FALSE(PmQueryDataFile(absolute.c_str(), path, static_cast<ULONG>(absolute.size())));
  EXPECT_STREQ(path, "");
}

}  // namespace
