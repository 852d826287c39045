/*
 * Runs a program in a child process and hands back its exit status and captured output. The rules
 * installer chains several such runs, each in its own working directory, and stops at the first
 * one with a nonzero status.
 */
#include "run_tool.h"

#include <filesystem>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace {

std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  return text;
}

}  // namespace

ToolResult run_tool(const std::string& cwd, const std::vector<std::string>& args,
                    const std::string& argv0) {
  return run_program(MAKE_STORAGE_BIN, cwd, args, argv0);
}

ToolResult run_program(const std::string& binary, const std::string& cwd,
                       const std::vector<std::string>& args, const std::string& argv0) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    close(out[1]);
    close(err[1]);
    // The directory changes before execv, so a relative `binary` is resolved against `cwd`.
    // Statuses 120 and 121 mark a failed chdir and a failed exec.
    if (chdir(cwd.c_str()) != 0) _exit(120);
    std::vector<char*> argv;
    std::string program = argv0.empty() ? binary : argv0;
    argv.push_back(program.data());
    // All strings are in place before their pointers are taken, so none moves before execv.
    std::vector<std::string> copies = args;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(121);
  }
  // While the parent held a write end open, drain would never see end of file.
  close(out[1]);
  close(err[1]);
  ToolResult result;
  // Both pipes are read at once: a child blocked on a full stderr pipe would never close stdout.
  std::thread err_reader([&] { result.err = drain(err[0]); });
  result.out = drain(out[0]);
  err_reader.join();
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by signal 9 gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string install_rules(const std::string& rules_dir, const std::string& sources,
                          const std::string& options) {
  copy_dir(rules_dir, sources);
  ToolResult r = run_tool(sources, {"mkbin"});
  if (r.status != 0) return "mkbin: " + r.err;
  std::filesystem::copy_file(sources + "/.rules", options + "/.rules");
  r = run_tool(options, {"mkdump", ".rules", ".rulesdump"});
  if (r.status != 0) return "mkdump: " + r.out + r.err;
  write_text(options + "/.ovra-lock", "");
  const std::string scripts = options + "/phptarvosy.compiled.rules";
  std::filesystem::create_directory(scripts);
  // The tool runs inside `scripts`, so `sources` must be an absolute path.
  r = run_tool(scripts, {"mksbins", sources + "/rules.yaml"});
  if (r.status != 0) return "mksbins: " + r.err;
  return "";
}
