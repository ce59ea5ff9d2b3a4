// An operating-system I/O failure as the error reports show it. Three forms:
//  - an OS error number: display "Is a directory (os error 21)",
//    debug `Os { code: 21, kind: IsADirectory, message: "Is a directory" }`;
//  - a fixed message with a kind: display the message,
//    debug `Error { kind: InvalidData, message: "stream did not contain valid UTF-8" }`;
//  - a custom message with a kind: display the message, debug `Custom { kind: Other, error: "…" }`.
// A plain value: copyable, comparable, no dependencies beyond the text helpers, so both the
// configuration loader and AppError can carry it.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace tarnwick::sys {

// The classification of an I/O failure; `io_error_kind_name` gives the name the debug form shows.
enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  NotSeekable,
  FilesystemQuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  InProgress,
  Other,
  Uncategorized,
};

std::string_view io_error_kind_name(IoErrorKind kind);
// The kind an OS error number belongs to (Uncategorized for numbers without a kind of their own).
IoErrorKind io_error_kind_of_os_code(int code);

struct IoError {
  enum class Form { Os, Simple, Custom };

  Form form = Form::Os;
  int os_code = 0;  // Os only
  IoErrorKind kind = IoErrorKind::Uncategorized;
  std::string message;  // Os: the system's text for the number; otherwise the given message

  // From an OS error number (errno), its kind and system text filled in.
  static IoError os(int code);
  // From an error code: OS numbers of the system or generic category become `os`; any other
  // category becomes a custom error of kind Other carrying the code's message.
  static IoError from(std::error_code code);
  static IoError simple(IoErrorKind kind, std::string message);
  static IoError custom(IoErrorKind kind, std::string message);

  bool operator==(const IoError&) const = default;
};

std::string io_error_display(const IoError& error);
std::string io_error_debug(const IoError& error);

}  // namespace tarnwick::sys
