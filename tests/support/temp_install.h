// A throw-away installation for one test: its own folder with a registry
// file, a store made from the schema, a runtime folder for the device and
// pipe sockets, a system folder and a unit folder. env() gives the
// variables that point a monitor at it.
#pragma once
#include <ctime>
#include <string>
#include <vector>

struct temp_install {
  std::string root;         // the folder; removed with the object
  std::string install_dir;  // root/install/ (ends with '/', as the registry value does)
  std::string runtime_dir;
  std::string registry;
  std::string system_dir;
  std::string unit_dir;
  std::string db_path;      // install_dir + "KWData.mdb"
  std::string mq_prefix;    // unique queue-name prefix

  // Makes the folders, a registry naming install_dir and the adapter
  // address, and (with_db) an empty store.
  explicit temp_install(bool with_db = true, const std::string &adapter_ip = "198.51.100.1");
  ~temp_install();
  temp_install(const temp_install &) = delete;
  temp_install &operator=(const temp_install &) = delete;

  // The registry text this installation starts with.
  std::string default_registry(const std::string &adapter_ip) const;
  void write_registry(const std::string &text) const;

  // VANTREL_* assignments ("NAME=value") for a child process.
  std::vector<std::string> env() const;
  // Sets the same variables in this process.
  void apply_env() const;

  // Runs statements on the store file (outside any monitor).
  void sql(const std::string &statements) const;
  // One integer from a query on the store; -999 when there is no row.
  long long query_int(const std::string &query) const;
  // One text from a query on the store; "<none>" when there is no row.
  std::string query_text(const std::string &query) const;

  // A file of the installation folder ("err.log"); empty when missing.
  std::string read_file(const std::string &name) const;
};

// Reads a whole file; empty when missing.
std::string read_whole_file(const std::string &path);
// Writes a whole file (mode 0755 when executable).
void write_whole_file(const std::string &path, const std::string &text, bool executable = false);

// The time_t of a local date and time, for tests that set the clock.
std::time_t local_time(int year, int month, int day, int hour, int minute, int second = 0);

// Moves this test process into a network namespace of its own, once, so
// that no name lookup it makes can leave the machine.
void isolate_network();

// The messages waiting in the installation's command queue, taken out,
// each whole (its bytes as sent, zeros included).
std::vector<std::string> take_queue(const temp_install &t);
