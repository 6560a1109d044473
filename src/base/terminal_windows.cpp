/*
 * Writes UTF-8 text to consoles as UTF-16, reads a password from the console with echo off, and
 * rebuilds the command line as UTF-8. Output that goes to a file or a pipe keeps its bytes; only a
 * console gets the conversion, and a character cut between two writes waits in a carry buffer for
 * its rest. AskTerminal opens CONIN$ and CONOUT$ itself, so redirected streams don't matter, and
 * keeps the input mode in file-level variables for the interrupt cleanup to restore.
 */
#include <io.h>
#include <windows.h>
// shellapi.h needs windows.h first
#include <shellapi.h>

#include "base/fs.h"
#include "base/interrupt.h"
#include "base/terminal.h"
#include "base/windows_text.h"

namespace qarc {
namespace {

constexpr size_t kMaxLine = 4096;

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

// The console input's mode while echo is off, for the interrupt handler to put back.
HANDLE echoOffInput = INVALID_HANDLE_VALUE;
DWORD echoOffSaved = 0;

void restoreEcho() {
  if (echoOffInput != INVALID_HANDLE_VALUE) ::SetConsoleMode(echoOffInput, echoOffSaved);
}

void writeBytes(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    // WriteFile takes a 32-bit count, so a long text goes out in pieces of at most 1 GiB.
    const DWORD ask = DWORD(std::min<size_t>(data.size(), 1u << 30));
    if (!::WriteFile(h, data.data(), ask, &n, nullptr) || n == 0) return;
    data.remove_prefix(n);
  }
}

// A console is given characters: the UTF-8 text is converted, holding back a sequence cut at the end of a block
// until its remaining bytes come.
void writeConsole(HANDLE h, std::string& carry, std::string_view data) {
  carry.append(data);
  size_t whole = carry.size();
  // Counts the continuation bytes at the end. For a block ending in E2 82, the start of a
  // three-byte character, back is 1 and the lead E2 needs 3 bytes; 3 > 2, so both bytes are held
  // back. Once AC follows, back is 2, 3 > 3 fails, and the character is converted whole.
  size_t back = 0;
  while (back < 4 && back < whole && (uint8_t(carry[whole - 1 - back]) & 0xC0) == 0x80) ++back;
  if (back < whole) {
    const uint8_t lead = uint8_t(carry[whole - 1 - back]);
    const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (need > back + 1) whole -= back + 1;
  }
  std::wstring wide;
  const std::string_view text(carry.data(), whole);
  if (!text.empty()) {
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    wide.resize(size_t(n > 0 ? n : 0));
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), wide.data(), n);
  }
  size_t done = 0;
  while (done < wide.size()) {
    DWORD n = 0;
    if (!::WriteConsoleW(h, wide.data() + done, DWORD(std::min<size_t>(wide.size() - done, 8192)), &n, nullptr) ||
        n == 0)
      break;
    done += n;
  }
  // What was converted is dropped even if the console refused part of it, so a failed write is not
  // repeated with the next text.
  carry.erase(0, whole);
}

}  // namespace

bool IsTerminal(int fd) { return isConsole(handleOf(fd)); }

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (wide == nullptr) return {argv, argv + argc};
  std::vector<std::string> args;
  for (int i = 0; i < n; ++i) args.push_back(win::ToUtf8(wide[i]));
  ::LocalFree(wide);
  return args;
}

void WriteStandardStream(int fd, std::string_view data) {
  // One buffer per descriptor: a character cut on standard output must not be completed by bytes
  // meant for standard error.
  static std::string carry[3];
  const HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return;
  if (fd >= 1 && fd <= 2 && isConsole(h)) writeConsole(h, carry[fd], data);
  else writeBytes(h, data);
}

Result<std::string> AskTerminal(std::string_view prompt) {
  const HANDLE in = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return Fail(ErrorKind::Usage, "no terminal to ask for the password");
  const HANDLE out = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
  std::string carry;
  auto say = [&](std::string_view text) {
    if (out != INVALID_HANDLE_VALUE) writeConsole(out, carry, text);
  };
  DWORD saved = 0;
  const bool canSet = ::GetConsoleMode(in, &saved) != 0;
  // Line input keeps Backspace working while echo is off, and processed input keeps Ctrl+C an
  // interrupt instead of a character of the password.
  if (canSet) {
    echoOffSaved = saved;
    echoOffInput = in;
    SetInterruptCleanup(restoreEcho);
    ::SetConsoleMode(in, (saved & ~DWORD(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT);
  }
  say(prompt);
  std::wstring line;
  Status status = Ok();
  for (;;) {
    wchar_t c = 0;
    DWORD n = 0;
    if (!::ReadConsoleW(in, &c, 1, &n, nullptr)) {
      // ReadConsoleW does not set errno, so EIO is given for every failure.
      status = Fail(fs::SysError("read", "CONIN$", EIO));
      break;
    }
    if (n == 0 || c == L'\n') break;
    if (line.size() >= kMaxLine) continue;  // the rest of an overlong line is dropped
    line.push_back(c);
  }
  if (!line.empty() && line.back() == L'\r') line.pop_back();
  if (canSet) {
    ::SetConsoleMode(in, saved);
    SetInterruptCleanup(nullptr);
    echoOffInput = INVALID_HANDLE_VALUE;
  }
  say("\n");  // the user's Enter was not echoed
  std::string secret = win::ToUtf8(line);
  ::SecureZeroMemory(line.data(), line.size() * sizeof(wchar_t));
  ::CloseHandle(in);
  if (out != INVALID_HANDLE_VALUE) ::CloseHandle(out);
  if (!status) {
    WipeSecret(secret);
    return Forward(status);
  }
  return secret;
}

void WipeSecret(std::string& secret) {
  if (!secret.empty()) ::SecureZeroMemory(secret.data(), secret.size());
  secret.clear();
}

}  // namespace qarc
