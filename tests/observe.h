// Helpers for the tests that look at a running kelvrind from outside: starting it with a
// prepared environment (optionally through a wrapper such as unshare), small shell scripts
// as the definitions' programs, and running a tool on a text.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "e2e.h"

class DaemonTest : public EndToEnd {
 protected:
  // Starts wrapper... kelvrind -C dir_ with exactly env (plus PATH and HOME); its standard
  // error goes to kelvrind.err, which exists before the start.
  void StartDaemon(std::vector<std::string> env, std::vector<std::string> wrapper = {}) {
    WriteFile(dir_ + "/kelvrind.err", "");
    env.push_back("PATH=/usr/bin:/bin:/usr/sbin:/sbin");
    env.push_back("HOME=" + dir_);
    std::vector<std::string> args = wrapper;
    args.insert(args.end(), {KELVRIND_BINARY, "-C", dir_});
    ASSERT_EQ(Run(args, env, "/dev/null", dir_ + "/kelvrind.out", &pid, dir_ + "/kelvrind.err"), 0);
  }

  std::string Err() { return ReadFile(dir_ + "/kelvrind.err"); }

  // An executable shell script in the test's folder; its path.
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    WriteFile(path, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0755);
    return path;
  }

  SEMDEF Def(const std::string& semFile, const std::string& program) {
    SEMDEF def = Definition(semFile, "", TRUE);
    snprintf(def.szProgram, sizeof def.szProgram, "%s", program.c_str());
    return def;
  }

  // Starts args with env, stdin and stdout from/to the files named; the spawn's result.
  static int Run(std::vector<std::string> args, std::vector<std::string> env, const std::string& in,
                 const std::string& out, pid_t* p, const std::string& err = "") {
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!err.empty()) posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_APPEND, 0644);
    int rc = posix_spawnp(p, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc;
  }

  // Runs a tool to its end (at most timeoutMs) with text on its standard input; its exit
  // code (-1: it did not end) and *pOut its standard output.
  int Tool(std::vector<std::string> args, const std::string& text, std::string* pOut = nullptr,
           int timeoutMs = 30000, std::vector<std::string> env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"}) {
    std::string in = dir_ + "/tool.in", out = dir_ + "/tool.out";
    WriteFile(in, text);
    pid_t child;
    if (Run(args, env, in, out, &child) != 0) return -1;
    int status = 0;
    if (!WaitFor([&] { return waitpid(child, &status, WNOHANG) == child; }, timeoutMs)) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      return -1;
    }
    if (pOut) *pOut = ReadFile(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The value of the sample of name for definition index in a metrics text, whatever the
  // order of its labels; "" when there is none.
  static std::string Sample(const std::string& text, const std::string& name, int index = 0) {
    std::string label = "index=\"" + std::to_string(index) + "\"";
    size_t at = 0;
    while ((at = text.find(name, at)) != std::string::npos) {
      bool lineStart = at == 0 || text[at - 1] == '\n';
      size_t end = text.find('\n', at);
      std::string line = text.substr(at, end - at);
      at += name.size();
      if (!lineStart || (line[name.size()] != '{' && line[name.size()] != ' ')) continue;
      if (index && line.find(label) == std::string::npos) continue;
      return line.substr(line.rfind(' ') + 1);
    }
    return "";
  }
};
