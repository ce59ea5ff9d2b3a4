/*
 * Models I/O errors in three forms (OS, simple, custom), maps errno values to kinds, and renders
 * errors in a display form and a debug form. from sends system and generic error codes through os,
 * which pairs the code with its kind and the C library's message. Any other category becomes a
 * custom Other error carrying that category's message.
 */
#include "sys/io_error.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "text/debug_form.h"

namespace tarnwick::sys {
namespace {

// Returns the C library's text for an errno value, copying it whether strerror_r filled the buffer
// or returned a string of its own.
std::string os_message(int code) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  // A null result from strerror_r falls back to "Unknown error <code>", for example "Unknown error
  // 9999".
  return text ? std::string(text) : std::string("Unknown error ") + std::to_string(code);
}

}  // namespace

std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound:
      return "NotFound";
    case IoErrorKind::PermissionDenied:
      return "PermissionDenied";
    case IoErrorKind::ConnectionRefused:
      return "ConnectionRefused";
    case IoErrorKind::ConnectionReset:
      return "ConnectionReset";
    case IoErrorKind::HostUnreachable:
      return "HostUnreachable";
    case IoErrorKind::NetworkUnreachable:
      return "NetworkUnreachable";
    case IoErrorKind::ConnectionAborted:
      return "ConnectionAborted";
    case IoErrorKind::NotConnected:
      return "NotConnected";
    case IoErrorKind::AddrInUse:
      return "AddrInUse";
    case IoErrorKind::AddrNotAvailable:
      return "AddrNotAvailable";
    case IoErrorKind::NetworkDown:
      return "NetworkDown";
    case IoErrorKind::BrokenPipe:
      return "BrokenPipe";
    case IoErrorKind::AlreadyExists:
      return "AlreadyExists";
    case IoErrorKind::WouldBlock:
      return "WouldBlock";
    case IoErrorKind::NotADirectory:
      return "NotADirectory";
    case IoErrorKind::IsADirectory:
      return "IsADirectory";
    case IoErrorKind::DirectoryNotEmpty:
      return "DirectoryNotEmpty";
    case IoErrorKind::ReadOnlyFilesystem:
      return "ReadOnlyFilesystem";
    case IoErrorKind::FilesystemLoop:
      return "FilesystemLoop";
    case IoErrorKind::StaleNetworkFileHandle:
      return "StaleNetworkFileHandle";
    case IoErrorKind::InvalidInput:
      return "InvalidInput";
    case IoErrorKind::InvalidData:
      return "InvalidData";
    case IoErrorKind::TimedOut:
      return "TimedOut";
    case IoErrorKind::WriteZero:
      return "WriteZero";
    case IoErrorKind::StorageFull:
      return "StorageFull";
    case IoErrorKind::NotSeekable:
      return "NotSeekable";
    case IoErrorKind::FilesystemQuotaExceeded:
      return "FilesystemQuotaExceeded";
    case IoErrorKind::FileTooLarge:
      return "FileTooLarge";
    case IoErrorKind::ResourceBusy:
      return "ResourceBusy";
    case IoErrorKind::ExecutableFileBusy:
      return "ExecutableFileBusy";
    case IoErrorKind::Deadlock:
      return "Deadlock";
    case IoErrorKind::CrossesDevices:
      return "CrossesDevices";
    case IoErrorKind::TooManyLinks:
      return "TooManyLinks";
    case IoErrorKind::InvalidFilename:
      return "InvalidFilename";
    case IoErrorKind::ArgumentListTooLong:
      return "ArgumentListTooLong";
    case IoErrorKind::Interrupted:
      return "Interrupted";
    case IoErrorKind::Unsupported:
      return "Unsupported";
    case IoErrorKind::UnexpectedEof:
      return "UnexpectedEof";
    case IoErrorKind::OutOfMemory:
      return "OutOfMemory";
    case IoErrorKind::InProgress:
      return "InProgress";
    case IoErrorKind::Other:
      return "Other";
    case IoErrorKind::Uncategorized:
      return "Uncategorized";
  }
  // Reached only for a value that matches no enumerator, such as an integer cast to IoErrorKind.
  return "Uncategorized";
}

// Any code without a case maps to Uncategorized, and EACCES and EPERM both mean PermissionDenied.
IoErrorKind io_error_kind_of_os_code(int code) {
  switch (code) {
    case E2BIG:
      return IoErrorKind::ArgumentListTooLong;
    case EADDRINUSE:
      return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL:
      return IoErrorKind::AddrNotAvailable;
    case EBUSY:
      return IoErrorKind::ResourceBusy;
    case ECONNABORTED:
      return IoErrorKind::ConnectionAborted;
    case ECONNREFUSED:
      return IoErrorKind::ConnectionRefused;
    case ECONNRESET:
      return IoErrorKind::ConnectionReset;
    case EDEADLK:
      return IoErrorKind::Deadlock;
    case EDQUOT:
      return IoErrorKind::FilesystemQuotaExceeded;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    case EFBIG:
      return IoErrorKind::FileTooLarge;
    case EHOSTUNREACH:
      return IoErrorKind::HostUnreachable;
    case EINTR:
      return IoErrorKind::Interrupted;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case EISDIR:
      return IoErrorKind::IsADirectory;
    case ELOOP:
      return IoErrorKind::FilesystemLoop;
    case ENOENT:
      return IoErrorKind::NotFound;
    case ENOMEM:
      return IoErrorKind::OutOfMemory;
    case ENOSPC:
      return IoErrorKind::StorageFull;
    case ENOSYS:
      return IoErrorKind::Unsupported;
    case EMLINK:
      return IoErrorKind::TooManyLinks;
    case ENAMETOOLONG:
      return IoErrorKind::InvalidFilename;
    case ENETDOWN:
      return IoErrorKind::NetworkDown;
    case ENETUNREACH:
      return IoErrorKind::NetworkUnreachable;
    case ENOTCONN:
      return IoErrorKind::NotConnected;
    case ENOTDIR:
      return IoErrorKind::NotADirectory;
    case ENOTEMPTY:
      return IoErrorKind::DirectoryNotEmpty;
    case EPIPE:
      return IoErrorKind::BrokenPipe;
    case EROFS:
      return IoErrorKind::ReadOnlyFilesystem;
    case ESPIPE:
      return IoErrorKind::NotSeekable;
    case ESTALE:
      return IoErrorKind::StaleNetworkFileHandle;
    case ETIMEDOUT:
      return IoErrorKind::TimedOut;
    case ETXTBSY:
      return IoErrorKind::ExecutableFileBusy;
    case EXDEV:
      return IoErrorKind::CrossesDevices;
    case EINPROGRESS:
      return IoErrorKind::InProgress;
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    // EWOULDBLOCK has no case of its own: where it equals EAGAIN it lands here, and elsewhere it
    // falls to Uncategorized.
    case EAGAIN:
      return IoErrorKind::WouldBlock;
    default:
      return IoErrorKind::Uncategorized;
  }
}

// The kind and the message both come from the code, so two os errors with the same code always
// agree.
IoError IoError::os(int code) {
  return IoError{Form::Os, code, io_error_kind_of_os_code(code), os_message(code)};
}

IoError IoError::from(std::error_code code) {
  // Categories bridged from other libraries (Boost's) keep the standard names.
  const std::string_view category = code.category().name();
  if (code.category() == std::system_category() || code.category() == std::generic_category() ||
      category == "system" || category == "generic")
    return os(code.value());
  // Any other category keeps only its message text; its numeric value is dropped.
  return custom(IoErrorKind::Other, code.message());
}

// Simple and custom forms carry os_code 0, which io_error_display never prints for them.
IoError IoError::simple(IoErrorKind kind, std::string message) {
  return IoError{Form::Simple, 0, kind, std::move(message)};
}

// from uses this form for foreign categories, and run uses it for its "Server error" wrapper; the
// kind is whatever the caller passes.
IoError IoError::custom(IoErrorKind kind, std::string message) {
  return IoError{Form::Custom, 0, kind, std::move(message)};
}

// Only the OS form shows its number. For example, "No such file or directory" with code 2 becomes
// "No such file or directory (os error 2)".
std::string io_error_display(const IoError& error) {
  if (error.form == IoError::Form::Os)
    return error.message + " (os error " + std::to_string(error.os_code) + ")";
  return error.message;
}

// Builds a struct-like text per form, for example Os { code: 2, kind: NotFound, message: ... },
// with the message passed through append_debug_quoted. The custom form labels its text "error"
// rather than "message".
std::string io_error_debug(const IoError& error) {
  std::string out;
  // The switch handles all three forms, so out is set before the closing brace is added.
  switch (error.form) {
    case IoError::Form::Os:
      out = "Os { code: " + std::to_string(error.os_code) + ", kind: ";
      out += io_error_kind_name(error.kind);
      out += ", message: ";
      text::append_debug_quoted(error.message, out);
      break;
    case IoError::Form::Simple:
      out = "Error { kind: ";
      out += io_error_kind_name(error.kind);
      out += ", message: ";
      text::append_debug_quoted(error.message, out);
      break;
    case IoError::Form::Custom:
      out = "Custom { kind: ";
      out += io_error_kind_name(error.kind);
      out += ", error: ";
      text::append_debug_quoted(error.message, out);
      break;
  }
  // Every form ends with the same closing brace, so it is added once after the switch.
  out += " }";
  return out;
}

}  // namespace tarnwick::sys
