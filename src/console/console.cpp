// The console pipe server. The main loop calls console_service once a
// pass; each call is one step of the state machine below and ends with a
// 50 ms alertable wait. Reads and writes complete in completion routines
// that run only inside such waits, on this thread, so nothing here needs a
// lock: a command arrives between two driver records, never during one.
//
//   INIT --> CREATE --> CONNECTING --> CONNECTED --> BROKEN --> CREATE ...
//      \________\___________________________________________--> DISABLED
#include "console/console.h"

#include <cstring>

#include "base/logs.h"
#include "console/commands.h"
#include "device/channel.h"
#include "platform/pipe.h"
#include "platform/timing.h"
#include "proto/console_records.h"
#include "store/registry_settings.h"
#include "tracking/entries.h"
#include "tracking/tracking.h"

int pipe_state = PIPE_INIT;
const char *const CONSOLE_PARAMETERS_KEY =
    "SYSTEM\\CurrentControlSet\\Services\\Vantrel Monitor\\Parameters";

namespace {

constexpr int STEP_WAIT_MS = 50;

// The step's wait: while records wait for the next pass it only runs the
// completions that are due.
void step_wait() { alertable_wait(device_records_waiting() ? 0 : STEP_WAIT_MS); }
constexpr int REPLY_WAIT_MS = 1000;
constexpr size_t ACCOUNTS_SIZE = 512;

int read_busy = 1;   // a read is outstanding, or reading is barred
int write_busy = 1;  // a write is outstanding, or writing is barred
int pipe_handle = PIPE_INVALID;
char console_accounts[ACCOUNTS_SIZE];
// One message and room for its terminating zero.
uint8_t console_in_buffer[CONSOLE_IN_SIZE + 1];
uint8_t console_out_buffer[CONSOLE_OUT_SIZE];

void console_read_done(int error, size_t bytes, void *buffer);
void console_write_done(int error, size_t bytes, void *buffer);

// Who may open the pipe: the registry value (in the monitor's key, or
// else in the driver's), else (missing or unreadable) root and the
// monitor's own account.
void read_console_accounts() {
  if (!read_setting("ConsoleAccounts", console_accounts, sizeof console_accounts))
    console_accounts[0] = '\0';
}

int console_arm_read(uint8_t *buffer) {
  if (read_busy) return 0;
  if (!pipe_read_ex(pipe_handle, buffer, CONSOLE_IN_SIZE, console_read_done))
    vprint("Set Read Failed\n");
  read_busy = 1;
  return 1;
}

void console_read_done(int, size_t bytes, void *buffer) {
  if (bytes == 0) {
    pipe_state = PIPE_BROKEN;
    return;
  }
  auto *message = static_cast<uint8_t *>(buffer);
  if (bytes > CONSOLE_IN_SIZE) bytes = CONSOLE_IN_SIZE;
  // Nothing of an earlier, longer message may remain.
  std::memset(message + bytes, 0, CONSOLE_IN_SIZE + 1 - bytes);
  // The text ends at its first carriage return after anything else;
  // carriage returns at its very start stay in it.
  size_t i = 1;
  while (i < bytes && message[i] == '\r') ++i;
  for (; i < bytes; ++i)
    if (message[i] == '\r') {
      message[i] = 0;
      break;
    }
  process_command_message(reinterpret_cast<char *>(message), 1);
  read_busy = 0;
  console_arm_read(message);
}

void console_write_done(int, size_t bytes, void *) {
  if (bytes == 0)
    pipe_state = PIPE_BROKEN;
  else
    write_busy = 0;
}

void step_create() {
  logit(err_log, "CreateNamedPipe.");
  pipe_handle = pipe_create(CONSOLE_PIPE_NAME, console_accounts);
  if (pipe_handle == PIPE_INVALID) {
    logit(err_log, "ERROR create named pipe failed.\n");
    pipe_state = PIPE_DISABLED;
    return;
  }
  logit(err_log, "ConnectNamedPipe.");
  pipe_state = PIPE_CONNECTING;
  step_wait();
}

}  // namespace

void console_start() {
  pipe_state = PIPE_INIT;
  read_busy = write_busy = 1;
  tracking_on_access(console_feed_access);
}

void console_stop() {
  tracking_on_access(nullptr);
  if (pipe_handle != PIPE_INVALID) pipe_close(pipe_handle);
  pipe_handle = PIPE_INVALID;
  read_busy = write_busy = 1;
  pipe_state = PIPE_INIT;
}

void console_service() {
  switch (pipe_state) {
    case PIPE_INIT:
      vprint("GUI_Initilized.\n");
      logit(err_log, "GUI Initilized.");
      // Who may connect stands for the pipe's security descriptor; it is
      // read once, as the descriptor is built once.
      read_console_accounts();
      pipe_state = PIPE_CREATE;
      step_create();
      return;
    case PIPE_CREATE:
      step_create();
      return;
    case PIPE_CONNECTING:
      if (pipe_connect_poll(pipe_handle)) {
        logit(err_log, "GUI Connected.");
        vprint("GUI Connected.\n");
        read_busy = write_busy = 0;
        pipe_state = PIPE_CONNECTED;
        console_arm_read(console_in_buffer);
      }
      step_wait();
      return;
    case PIPE_BROKEN:
      logit(err_log, "GUI Shutdown.");
      vprint("GUI_SHUTDOWN\n");
      pipe_state = PIPE_CREATE;
      pipe_close(pipe_handle);
      pipe_handle = PIPE_INVALID;
      read_busy = write_busy = 1;
      step_wait();
      return;
    default:  // connected, disabled
      step_wait();
      return;
  }
}

int console_feed(const access_request *request) {
  if (write_busy || !request || !request->client || !request->site) return 0;
  const track_entry *client = request->client;
  const track_entry *site = request->site;
  rt_access_record record{};
  record.passed = request->status == ACCESS_PASSED;
  record.client_address = client->address;
  std::memcpy(record.client_mac, client->mac, 6);
  record.site_address = site->address;
  std::memcpy(record.site_mac, site->mac, 6);
  record.site_blocked = site->flags == FLAG_RESTRICTED;  // that bit and no other
  // Every writer of these buffers ends them with a zero within their size,
  // so the record (60 + at most 67 + 67 + 183 + 2 bytes) always fits.
  record.client_name = client->name;
  record.site_name = site->name;
  record.text = request->text;
  size_t len = encode_rt_access(console_out_buffer, sizeof console_out_buffer, record);
  if (len == 0) return 0;
  if (!pipe_write_ex(pipe_handle, console_out_buffer, len, console_write_done)) {
    pipe_state = PIPE_BROKEN;
    return 0;
  }
  write_busy = 1;
  return 1;
}

void console_feed_access(const access_request *request) { console_feed(request); }

char *console_reply_buffer() {
  // A record still being written keeps the buffer; its completion comes
  // in an alertable wait.
  for (int waited = 0; write_busy && pipe_state == PIPE_CONNECTED && waited < REPLY_WAIT_MS;
       waited += 10)
    alertable_wait(10);
  if (write_busy || pipe_state != PIPE_CONNECTED) return nullptr;
  std::memset(console_out_buffer, 0, sizeof console_out_buffer);
  return reinterpret_cast<char *>(console_out_buffer);
}

int console_write_reply() {
  const size_t len =
      strnlen(reinterpret_cast<const char *>(console_out_buffer), sizeof console_out_buffer - 1) +
      1;
  if (write_busy || !pipe_write_ex(pipe_handle, console_out_buffer, len, console_write_done)) {
    pipe_state = PIPE_BROKEN;
    return 0;
  }
  write_busy = 1;
  return 1;
}
