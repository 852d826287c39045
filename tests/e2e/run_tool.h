// Runs the real make-storage binary in a directory and captures what it
// prints, for the end-to-end tests. Each test works in a fresh temporary
// directory, optionally filled from a fixture directory.
#pragma once

#include <string>
#include <vector>

struct ToolResult {
  int status = -1;     // exit status, or 128 + signal
  std::string out;     // standard output
  std::string err;     // standard error
};

// Runs make-storage with `args` (argv[1..]) in `cwd`. `argv0` replaces the
// program path shown to the tool when not empty.
ToolResult run_tool(const std::string& cwd, const std::vector<std::string>& args,
                    const std::string& argv0 = "");
// The same for any program `binary`.
ToolResult run_program(const std::string& binary, const std::string& cwd,
                       const std::vector<std::string>& args, const std::string& argv0 = "");

// A temporary directory removed with everything in it when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Copies the regular files of `from` into `to`.
void copy_dir(const std::string& from, const std::string& to);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
