// A scripted capture driver for tests.
//
// It serves the device socket (AF_UNIX, SOCK_SEQPACKET) at a path of the
// test's choosing, normally temp.runtime_dir + "/KAPTR", from a thread of
// its own, and behaves as docs/device-protocol.md says the real driver does:
//
//  - accepts the monitor's connection (a later connection replaces the
//    current one, so a monitor that reconnects is served again);
//  - answers every 8-byte filter request with a 4-byte answer (1 unless
//    set_filter_answer() says otherwise);
//  - keeps every packet the monitor writes, filter requests included, in
//    the order they arrived;
//  - sends the records a test queues, one packet each, but only once the
//    current connection has delivered DEV_INIT (the driver sends no event
//    before it); records queued earlier wait;
//  - closes the connection on demand, as a driver that goes away.
//
// Typical use:
//
//   temp_install t;
//   scripted_driver drv(t.runtime_dir + "/KAPTR");
//   drv.queue_record(make_access_record('W', 21, "198.51.100.7", "203.0.113.5",
//                                       "00a0c9112233", 80, "/index.html"));
//   auto mon = child_process::start(monitor_binary(), {"-debug"}, t.env());
//   ASSERT_TRUE(drv.wait_for(is_command_code(DEV_READY), 5000));
//
// All accessors are thread-safe. Waits return false after their timeout.
#pragma once
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One packet the monitor wrote, classified by its length.
enum driver_packet_kind {
  PACKET_COMMAND,  // 6 bytes: device_command
  PACKET_FILTER,   // 8 bytes: filter request (code 0x80000338, value)
  PACKET_ADDRESS,  // 10 bytes: device_address
  PACKET_ADDRESS6, // 20 bytes: the IPv6 address record
  PACKET_OTHER,    // anything else (the monitor never sends one)
};

struct driver_packet {
  driver_packet_kind kind = PACKET_OTHER;
  std::vector<uint8_t> bytes;
  int connection = 0;  // 1 for the first accepted connection, 2 for the next...
};

using packet_match = std::function<bool(const driver_packet &)>;

class scripted_driver {
 public:
  // Binds and listens at path (an old socket file there is replaced) and
  // starts serving. Throws std::runtime_error when the socket cannot be made.
  explicit scripted_driver(const std::string &path);
  // Stops serving, closes every socket and removes the socket file.
  ~scripted_driver();
  scripted_driver(const scripted_driver &) = delete;
  scripted_driver &operator=(const scripted_driver &) = delete;

  const std::string &path() const { return path_; }

  // The answer to the following filter requests: 1 accepts, 0 refuses.
  void set_filter_answer(uint32_t answer);

  // Queues one record (raw bytes, any length 0..208 or more) for the
  // monitor; sent once the current connection has delivered DEV_INIT.
  void queue_record(const std::vector<uint8_t> &record);
  // Records queued but not yet sent.
  size_t pending_records() const;
  // Records sent so far over all connections.
  size_t sent_records() const;
  // Waits until every queued record has been sent.
  bool wait_sent(int timeout_ms = 5000) const;

  // Closes the current connection (the driver is lost to the monitor);
  // the listening socket stays, so the monitor may connect again. Records
  // still queued stay queued for the next connection.
  void drop_connection();

  bool connected() const;
  int connections() const;  // accepted so far
  bool wait_connected(int timeout_ms = 5000) const;
  // True once the current connection has delivered DEV_INIT.
  bool init_seen() const;

  // Packets written by the monitor so far, in order.
  std::vector<driver_packet> packets() const;
  size_t packet_count() const;
  void clear_packets();
  // Waits until at least n packets have arrived.
  bool wait_packets(size_t n, int timeout_ms = 5000) const;
  // Waits for a packet matching match, looking at every packet kept (also
  // those that arrived before the call); stores it in *found when given.
  bool wait_for(const packet_match &match, int timeout_ms = 5000,
                driver_packet *found = nullptr) const;

 private:
  void serve();
  void wake();
  void accept_connection();
  void receive_packets();
  void send_queued();
  void close_connection_locked();

  std::string path_;
  int listen_fd_ = -1;
  int wake_fd_[2] = {-1, -1};
  int conn_fd_ = -1;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool stop_ = false;
  bool drop_ = false;
  bool init_seen_ = false;
  uint32_t filter_answer_ = 1;
  int connections_ = 0;
  size_t sent_ = 0;
  std::deque<std::vector<uint8_t>> queue_;
  std::vector<driver_packet> packets_;
  std::thread thread_;
};

// ---- Record builders (what the driver sends). Addresses are dotted texts,
// MAC addresses twelve hexadecimal digits (':' or '-' between pairs are
// skipped). Multi-byte numbers are little-endian unless said otherwise.

// The 26-byte header followed by payload; the whole record is cut to 208.
std::vector<uint8_t> make_record(uint16_t type, uint16_t status, const std::string &client_ip,
                                 const std::string &site_ip, const std::string &mac,
                                 uint16_t port, const std::vector<uint8_t> &payload);

// An access or text record ('W', 'F', 'g', 'R', 'V', 'D', ...): the header
// and text with its terminating zero byte.
std::vector<uint8_t> make_access_record(uint16_t type, uint16_t status,
                                        const std::string &client_ip, const std::string &site_ip,
                                        const std::string &mac, uint16_t port,
                                        const std::string &text);

// A SOCKS4 request ('$' or '4') from client_ip to the proxy at proxy_ip:
// destination port (written high byte first, as SOCKS does), destination
// address, user id, and for a SOCKS4a request (destination 0.0.0.x) the
// host name.
std::vector<uint8_t> make_socks_record(uint16_t type, const std::string &client_ip,
                                       const std::string &proxy_ip, const std::string &mac,
                                       uint16_t dst_port,
                                       const std::string &dst_ip, const std::string &user_id,
                                       const std::string &host = "");

// A charge record ('N'): first and second address, flags (2: the first is
// the workstation), application id, port, frames, bytes.
std::vector<uint8_t> make_charge_record(const std::string &first_ip, const std::string &second_ip,
                                        uint8_t flags, uint8_t application_id, uint16_t port,
                                        uint32_t frames, uint32_t bytes);

// ---- The IPv6 forms (a session whose DEV_INIT asked for DEV_FORM_IPV6).
// Addresses are IPv6 texts; the type word is the letter with 6 in its
// high byte; the header is 44 bytes, the whole record cut to 208.
std::vector<uint8_t> make_record6(uint16_t letter, uint16_t status, const std::string &client_ip,
                                  const std::string &site_ip, const std::string &mac,
                                  uint16_t port, const std::vector<uint8_t> &payload);
std::vector<uint8_t> make_access_record6(uint16_t letter, uint16_t status,
                                         const std::string &client_ip, const std::string &site_ip,
                                         const std::string &mac, uint16_t port,
                                         const std::string &text);
// A SOCKS4 request over IPv6: the request as in make_socks_record (its
// destination IPv4), from an IPv6 workstation to an IPv6 proxy.
std::vector<uint8_t> make_socks_record6(const std::string &client_ip, const std::string &proxy_ip,
                                        const std::string &mac, uint16_t dst_port,
                                        const std::string &dst_ip, const std::string &user_id);
// The charge record in its IPv6 layout.
std::vector<uint8_t> make_charge_record6(const std::string &first_ip, const std::string &second_ip,
                                         uint8_t flags, uint8_t application_id, uint16_t port,
                                         uint32_t frames, uint32_t bytes);

// A traffic volume record ('U') with its fourteen counters.
std::vector<uint8_t> make_volume_record(const std::array<uint32_t, 14> &counters);

// A RADIUS record ('R' login seen with the user name, 'r' accepted, 'O'
// logout) for the workstation at client_ip.
std::vector<uint8_t> make_radius_record(uint16_t type, const std::string &client_ip,
                                        const std::string &user_name = "");

// The driver's version record ('V').
std::vector<uint8_t> make_version_record(const std::string &version);

// The host record ('H', a session whose DEV_INIT asked for
// DEV_FORM_HOSTS): source (1 carried, 2 from DNS) and the name, zero-ended,
// the record at least 11 bytes. The driver sends it just before the access
// record it belongs to.
std::vector<uint8_t> make_host_record(uint16_t source, const std::string &name);

// ---- Decoders for what the monitor writes.

bool is_filter_request(const driver_packet &p);
uint32_t filter_value(const driver_packet &p);  // 0xffffffff when not a filter request

bool is_command(const driver_packet &p);
uint16_t command_code(const driver_packet &p);  // 0xffff when not a command
std::array<uint8_t, 4> command_argument(const driver_packet &p);
std::string command_argument_ip(const driver_packet &p);  // "a.b.c.d"

bool is_address(const driver_packet &p);
uint16_t address_code(const driver_packet &p);  // 0xffff when not an address record
std::array<uint8_t, 6> address_bytes(const driver_packet &p);
std::string address_ip(const driver_packet &p);  // the first four bytes, "a.b.c.d"
uint16_t address_value(const driver_packet &p);

// The IPv6 address record: its code (with 6 in the high byte; 0xffff when
// not one), its address as inet_ntop writes it, its value.
bool is_address6(const driver_packet &p);
uint16_t address6_code(const driver_packet &p);
std::string address6_ip(const driver_packet &p);
uint16_t address6_value(const driver_packet &p);
// DEV_INIT's argument, the forms the monitor asked for (0xffffffff when
// the packet is no DEV_INIT).
uint32_t init_forms(const driver_packet &p);

// Matchers for wait_for().
packet_match is_command_code(uint16_t code);
packet_match is_address_code(uint16_t code);
packet_match is_filter_with(uint32_t value);
// An IPv6 address record with this address code (the IPv4 code: 4 is a
// site block) and address text.
packet_match is_address6_record(uint16_t code, const std::string &address);

// Small helpers: dotted text to 4 bytes (0.0.0.0 when it does not parse);
// bytes as "0a 01 02" for failure messages.
std::array<uint8_t, 4> ip_bytes(const std::string &dotted);
std::string hex_bytes(const std::vector<uint8_t> &bytes);
