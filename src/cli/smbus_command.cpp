// smbus: the devices on the board's SMBus, reached through the detected host controller's class,
// shown as i2c-tools show them. Addresses are 7-bit on the command line; the host classes take
// the 8-bit (write) form.
#include <array>
#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "cli/app.h"
#include "cli/command.h"
#include "cli/text.h"
#include "hw/smbus.h"

namespace cli {
namespace {

// 7-bit addresses a transfer may name (0x00-0x02 and 0x78-0x7F are reserved by the bus).
constexpr unsigned kFirstAddress = 0x03, kLastAddress = 0x77;
// The range a scan covers, as i2cdetect's default.
constexpr unsigned kScanFirst = 0x08, kScanLast = 0x77;
// PC clock generators answer at 0x69, and some of them hold the bus when read with a
// byte-data read; a scan leaves the address alone unless told.
constexpr unsigned kClockGeneratorAddress = 0x69;
// Commands and values are single bytes, 0x00 to 0xFF.
constexpr unsigned kMaxCommand = 0xFF, kMaxByte = 0xFF;
// One slot per command byte, which is also the most a byte dump reads.
constexpr size_t kRegisterCount = 256;
// Registers per dump row and addresses per detect row.
constexpr unsigned kRowLength = 16;

// Always two hex digits after 0x, of the low byte only: 0x5 gives 0x05 and 0x1ab gives 0xab.
std::string Hex2(unsigned v) {
  char s[16];
  std::snprintf(s, sizeof s, "0x%02x", v & 0xFF);
  return s;
}

// A number as i2c-tools read them: decimal, or hexadecimal after 0x.
std::optional<unsigned> ParseNumber(const std::string& text) {
  // "0x" counts as a prefix only when digits follow it. Alone, it is read as decimal and rejected
  // because the x is left over.
  std::string_view digits = text;
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
    base = 16;
  }
  unsigned v = 0;
  // from_chars for unsigned rejects a sign, so "-1" and "+1" fail. A value past the unsigned range
  // fails with result_out_of_range.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  // The whole text must be digits, so "12a" and "0x1g" are refused, and an empty text is refused
  // outright. For example, "0x1F" gives 31, and "031" also gives 31 as decimal.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
    return std::nullopt;
  return v;
}

// Both bounds are inclusive and shown in hex in the message, e.g. "from 0x00 to 0xff".
unsigned ParseInRange(const char* what, const std::string& text, unsigned lo, unsigned hi) {
  const auto v = ParseNumber(text);
  if (!v || *v < lo || *v > hi)
    throw UsageError(std::string(what) + " '" + Shown(text) + "' is not a number from " + Hex2(lo) +
                     " to " + Hex2(hi));
  return *v;
}

// For example, "0x50" gives 80, while "0x02" and "0x78" fall outside 0x03-0x77 and are usage
// errors.
unsigned ParseAddress(const std::string& text) {
  const auto v = ParseNumber(text);
  if (!v || *v < kFirstAddress || *v > kLastAddress)
    throw UsageError("address '" + Shown(text) + "' is not a 7-bit address from " +
                     Hex2(kFirstAddress) + " to " + Hex2(kLastAddress));
  return *v;
}

// The mode must be exactly one character from allowed, so "bb" or "" are refused; callers use 'b'
// when no mode was given.
char ParseMode(const std::string& text, const std::string& allowed) {
  if (text.size() != 1 || allowed.find(text[0]) == std::string::npos)
    throw UsageError("mode '" + Shown(text) + "' is not one of " + allowed);
  return text[0];
}

// The session with the bus open: the session started on the chosen back end and the detected
// controller's adapter at hand. `code` is the exit code when it could not be opened.
struct Bus {
  // The session is kept here, beside the adapter it handed out, for as long as the command uses
  // the bus.
  Session session;
  // Obtained from the session; stays null when code is not kExitOk.
  hw::SmbusAdapter* adapter = nullptr;
  int code = kExitOk;

  // A client for one device, given the address as its 7-bit value.
  hw::SmbusClient Client(unsigned address7) const {
    return hw::SmbusClient(*adapter, static_cast<uint8_t>(address7));
  }
};

// `readsOnly`: the command sends no write transaction (see Context::BeginReading).
std::unique_ptr<Bus> OpenBus(Context& ctx, bool readsOnly) {
  // Returned even on failure so the caller can read code; session and adapter are usable only when
  // code is kExitOk.
  auto bus = std::make_unique<Bus>();
  bus->code = ctx.Open(bus->session);
  if (bus->code != kExitOk) return bus;
  // A read-only command goes through BeginReading, where failing to keep its bookkeeping is only a
  // warning. A writing command calls Begin and ignores its result here.
  if (readsOnly)
    ctx.BeginReading(bus->session);
  else
    (void)bus->session.app->Begin();
  std::string why;
  // Null means the back end offers no SMBus, with why set to the reason; that ends with
  // kExitNoDriver.
  bus->adapter = bus->session.app->SmbusForDiagnostics(why);
  if (!bus->adapter) {
    ctx.Fail(Printable(why) + ".");
    bus->code = kExitNoDriver;
    return bus;
  }
  // A kernel driver on the same controller only earns a note here; whether a write may still go
  // ahead is decided in MayWrite.
  if (const auto& k = bus->adapter->WritePolicy().kernelDriver)
    ctx.Fail("note: the kernel's " + Printable(k->driver) +
             " driver is bound to the SMBus controller too; a transfer of its own at the same "
             "moment would collide with this one.");
  return bus;
}

// Why a transfer failed, when it is more than a silent device.
std::string Reason(hw::Error e) {
  // A device that does not answer adds nothing, so the message ends at the address. Other errors
  // add their text after a colon.
  return e == hw::Error::kNoAnswer ? std::string() : std::string(": ") + hw::ErrorText(e);
}

// Whether the controller can do what a command needs; says why not and gives the exit code.
int Require(Context& ctx, const Bus& bus, uint32_t features, const char* what) {
  // Returns kExitOk on success, so callers test it with the same rc check as the other steps.
  if (bus.adapter->Supports(features)) return kExitOk;
  ctx.Fail(std::string("the SMBus controller of this board (") + bus.adapter->Row().name +
           ") cannot do " + what + ".");
  return kExitNoDriver;
}

// Whether a write may go ahead: not while the kernel's driver owns the controller (unless
// forced), and on real hardware only when the user confirms.
bool MayWrite(Context& ctx, Bus& bus, unsigned address7, const std::string& what) {
  // The order is fixed: a refusal ends it, a warning is printed and the write goes on, and a
  // confirmation is asked last, only when the check wants one.
  const app::SmbusWriteCheck check =
      bus.session.app->CheckSmbusWrite(static_cast<uint8_t>(address7));
  if (check.refusal) {
    ctx.Fail(Printable(*check.refusal) + ".");
    return false;
  }
  if (check.warning) ctx.Fail("warning: " + *check.warning + ".");
  if (check.needsConfirmation && !ctx.Confirm(bus.session, what)) {
    ctx.Fail("nothing was written.");
    return false;
  }
  return true;
}

void PrintDumpHeader(std::ostream& out) {
  out << "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef\n";
}

// Bytes shown as i2cdump shows them: 0x00 and 0xFF as '.', other control or non-ASCII bytes as
// '?', and printable ones as themselves.
char AsciiOf(uint32_t b) {
  if (b == 0x00 || b == 0xFF) return '.';
  if (b < 0x20 || b >= 0x7F) return '?';
  return static_cast<char>(b);
}

// Rows of i2cdump's layout for `length` registers from 0; an entry of nothing is a read that
// failed (XX).
void PrintDump(std::ostream& out, const std::array<std::optional<uint32_t>, kRegisterCount>& regs,
               size_t length) {
  PrintDumpHeader(out);
  // length need not be a multiple of 16. With 20 registers, the second row (0x10) shows four
  // cells, then twelve blank ones, and its text column is four characters wide.
  for (size_t row = 0; row < length; row += kRowLength) {
    char head[24];  // room for any size_t
    std::snprintf(head, sizeof head, "%02zx: ", row);
    out << head;
    for (size_t j = 0; j < kRowLength; ++j) {
      const size_t r = row + j;
      if (r >= length) {
        out << "   ";
      } else if (!regs[r]) {
        out << "XX ";
      } else {
        char b[16];
        std::snprintf(b, sizeof b, "%02x ", *regs[r] & 0xFF);
        out << b;
      }
    }
    out << "   ";
    // The text column stops at length rather than padding, and a failed read shows as X there.
    for (size_t j = 0; j < kRowLength && row + j < length; ++j)
      out << (regs[row + j] ? AsciiOf(*regs[row + j] & 0xFF) : 'X');
    out << "\n";
  }
}

// The probes are byte-data reads, so the scan needs that feature even though nothing is written.
int Detect(Context& ctx, bool all) {
  const auto bus = OpenBus(ctx, true);
  if (bus->code != kExitOk) return bus->code;
  if (const int rc = Require(ctx, *bus, hw::feature::kByteData, "the byte reads a scan needs");
      rc != kExitOk)
    return rc;
  ctx.out << "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f\n";
  // Eight rows of sixteen cover 0x00-0x7F. Addresses outside 0x08-0x77, and 0x69 without --all,
  // are printed blank and never probed.
  for (unsigned row = 0; row < 0x80; row += kRowLength) {
    char head[16];
    std::snprintf(head, sizeof head, "%02x: ", row);
    ctx.out << head;
    for (unsigned a = row; a < row + kRowLength; ++a) {
      if (a < kScanFirst || a > kScanLast || (a == kClockGeneratorAddress && !all)) {
        ctx.out << "   ";
        continue;
      }
      // A device counts as present when a byte-data read of command 0 succeeds; any failure shows
      // as --.
      const bool answered = static_cast<bool>(bus->Client(a).ReadByteData(0));
      char cell[16];
      std::snprintf(cell, sizeof cell, "%02x ", a);
      ctx.out << (answered ? cell : "-- ");
    }
    ctx.out << "\n";
    // Flushed after every row, so each row appears as soon as it has been scanned.
    ctx.out.flush();
  }
  // The note goes to the error stream after the map, so the map on the output stream keeps
  // i2cdetect's form.
  if (!all)
    ctx.Fail(
        "0x69 was not probed: a clock generator there can hold the bus when read this way "
        "(--all probes it).");
  return kExitOk;
}

int Get(Context& ctx, unsigned address7, unsigned command, char mode) {
  const auto bus = OpenBus(ctx, true);
  if (bus->code != kExitOk) return bus->code;
  const hw::SmbusClient client = bus->Client(address7);
  const auto cmd = static_cast<uint8_t>(command);
  // Both reads yield one byte: w goes through the word-register protocol, b through byte data.
  const hw::Result<uint8_t> v =
      mode == 'w' ? client.ReadWordRegister(cmd) : client.ReadByteData(cmd);
  if (!v) {
    // An unsupported transfer is handed to Require with every feature bit asked for, so its
    // message names the controller. Any other error is reported with kExitRefused.
    if (v.error() == hw::Error::kNotSupported)
      return Require(ctx, *bus, ~0u, mode == 'w' ? "word reads" : "byte reads");
    ctx.Fail("no answer from " + Hex2(address7) + " (command " + Hex2(command) + ")" +
             Reason(v.error()) + ".");
    return kExitRefused;
  }
  ctx.out << Hex2(*v) << "\n";
  return kExitOk;
}

int Set(Context& ctx, unsigned address7, unsigned command, unsigned value, char mode) {
  // The bus opens as a writing command, so Begin runs instead of the read-only start.
  const auto bus = OpenBus(ctx, false);
  if (bus->code != kExitOk) return bus->code;
  // Mode b needs byte data up front. For w no feature is asked for here, and an unsupported word
  // write is caught from the transfer's error below.
  const uint32_t needed = mode == 'w' ? 0u : hw::feature::kByteData;
  if (const int rc = Require(ctx, *bus, needed, "byte writes"); rc != kExitOk) return rc;
  // The write check and the confirmation come after the feature check, so nothing is asked about a
  // write the controller cannot do.
  if (!MayWrite(ctx, *bus, address7,
                "Write " + Hex2(value) + " to command " + Hex2(command) + " of SMBus device " +
                    Hex2(address7) + "?"))
    return kExitRefused;
  const hw::SmbusClient client = bus->Client(address7);
  const auto cmd = static_cast<uint8_t>(command);
  const auto byte = static_cast<uint8_t>(value);
  // The value is one byte in both modes, and success prints nothing.
  const hw::Status s =
      mode == 'w' ? client.WriteWordRegister(cmd, byte) : client.WriteByteData(cmd, byte);
  if (!s) {
    if (s.error() == hw::Error::kNotSupported) return Require(ctx, *bus, ~0u, "word writes");
    ctx.Fail("the write to " + Hex2(address7) + " (command " + Hex2(command) +
             ") did not complete" + Reason(s.error()) + ".");
    return kExitRefused;
  }
  return kExitOk;
}

int Dump(Context& ctx, unsigned address7, char mode) {
  const auto bus = OpenBus(ctx, true);
  if (bus->code != kExitOk) return bus->code;
  const hw::SmbusClient client = bus->Client(address7);
  // All entries start empty, so any register not read shows as XX.
  std::array<std::optional<uint32_t>, kRegisterCount> regs{};
  size_t length = kRegisterCount;
  if (mode == 's') {
    if (const int rc = Require(ctx, *bus, hw::feature::kBlockData, "block reads"); rc != kExitOk)
      return rc;
    // One SMBus block read at command 0: the device sends its count, then that many bytes.
    std::array<uint8_t, hw::kSmbusBlockMax> block{};
    const hw::Result<size_t> n = client.ReadBlock(0, block);
    // A block of zero bytes also counts as a failure; then no error text is added, since the read
    // itself succeeded.
    if (!n || *n == 0) {
      ctx.Fail("the block read from " + Hex2(address7) + " failed" +
               (n ? std::string() : Reason(n.error())) + ".");
      return kExitRefused;
    }
    for (size_t i = 0; i < *n; ++i)
      regs[i] = block[i];
    // The dump shows exactly the bytes the device sent, so its rows end at that count.
    length = *n;
  } else {
    if (const int rc = Require(ctx, *bus, hw::feature::kByteData, "byte reads"); rc != kExitOk)
      return rc;
    // All 256 commands are read one by one; a failed read leaves its entry empty and the dump goes
    // on.
    for (size_t r = 0; r < kRegisterCount; ++r)
      if (const hw::Result<uint8_t> v = client.ReadByteData(static_cast<uint8_t>(r))) regs[r] = *v;
  }
  PrintDump(ctx.out, regs, length);
  return kExitOk;
}

}  // namespace

void AddSmbusCommands(CLI::App& app, CommandTable& table) {
  CLI::App* smbus = app.add_subcommand(
      "smbus", "The devices on the SMBus, through the detected host controller (7-bit addresses)");
  smbus->require_subcommand(1);

  // Shared pointers keep the storage CLI11 fills at parse time alive inside the run lambdas.
  auto all = std::make_shared<bool>(false);
  CLI::App* detect = smbus->add_subcommand(
      "detect", "Map the addresses 0x08-0x77 that answer a read, as i2cdetect does");
  detect->add_flag("--all", *all, "Probe 0x69 too (some clock generators hang on it)");
  table.Add(detect, [all](Context& ctx) { return Detect(ctx, *all); });

  struct Args {
    std::string address, command, value, mode;
  };
  auto get = std::make_shared<Args>();
  CLI::App* getCmd =
      smbus->add_subcommand("get", "Read a byte (b) or the word protocol's byte (w)");
  getCmd->add_option("ADDR", get->address, "7-bit address")->required();
  getCmd->add_option("CMD", get->command, "Command (register)")->required();
  getCmd->add_option("MODE", get->mode, "b (default) or w");
  table.Add(getCmd, [get](Context& ctx) {
    // Arguments are checked in the run, before the bus is opened, so a bad one ends as a usage
    // error with the hardware untouched.
    const unsigned address = ParseAddress(get->address);
    const unsigned command = ParseInRange("command", get->command, 0, kMaxCommand);
    // MODE is optional; when left out it is b.
    const char mode = get->mode.empty() ? 'b' : ParseMode(get->mode, "bw");
    return Get(ctx, address, command, mode);
  });

  auto set = std::make_shared<Args>();
  CLI::App* setCmd = smbus->add_subcommand(
      "set", "Write a byte (b) or the word protocol's byte (w); asks first on real hardware");
  setCmd->add_option("ADDR", set->address, "7-bit address")->required();
  setCmd->add_option("CMD", set->command, "Command (register)")->required();
  setCmd->add_option("VALUE", set->value, "Byte to write")->required();
  setCmd->add_option("MODE", set->mode, "b (default) or w");
  table.Add(setCmd, [set](Context& ctx) {
    const unsigned address = ParseAddress(set->address);
    const unsigned command = ParseInRange("command", set->command, 0, kMaxCommand);
    // VALUE must fit in one byte in both modes.
    const unsigned value = ParseInRange("value", set->value, 0, kMaxByte);
    const char mode = set->mode.empty() ? 'b' : ParseMode(set->mode, "bw");
    return Set(ctx, address, command, value, mode);
  });

  auto dump = std::make_shared<Args>();
  CLI::App* dumpCmd = smbus->add_subcommand(
      "dump", "Show a device's registers in i2cdump's layout: byte reads (b) or one block (s)");
  dumpCmd->add_option("ADDR", dump->address, "7-bit address")->required();
  dumpCmd->add_option("MODE", dump->mode, "b (default) or s");
  table.Add(dumpCmd, [dump](Context& ctx) {
    const unsigned address = ParseAddress(dump->address);
    // dump accepts b and s, not w.
    const char mode = dump->mode.empty() ? 'b' : ParseMode(dump->mode, "bs");
    return Dump(ctx, address, mode);
  });
}

}  // namespace cli
