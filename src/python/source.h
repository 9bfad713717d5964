// Where a Python reader's bytes come from: a file opened by name (read
// through the platform, with the interpreter lock released around each
// read), or a Python binary file object (read through its readinto or
// read method, with the lock held).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include "platform/platform.h"

namespace tessarin::python {

class Source {
 public:
  virtual ~Source() = default;
  // Reads up to count bytes (count > 0): at offset for a positioned
  // source, the next ones for a stream. Gives back the count read, 0 at the
  // end of the file, or -1 with the error number in *error.
  virtual std::int64_t read(unsigned char* dest, std::size_t count,
                            std::int64_t offset, int* error) = 0;
  // Reads at any offset, so that data can be passed over without reading
  // it and the first bytes read again.
  virtual bool positioned() const = 0;
  // The file's size when known (positioned sources); -1 otherwise.
  virtual std::int64_t size() const { return -1; }
  // Reads without the interpreter lock: the caller may release it around
  // a long walk.
  virtual bool needs_no_lock() const { return false; }
  // The descriptor of a file opened by name; -1 for a file object.
  virtual int descriptor() const { return -1; }
  // Closes what this source opened; a file object is left open.
  virtual void close() {}
  // The name to show in errors: the path's bytes, or the object's name.
  const std::string& name() const { return name_; }
  // The name as Python shows it (a str, with undecodable bytes escaped).
  pybind11::object display_name() const { return display_name_; }
  // The platform the source was opened through, which words its errors.
  Platform& platform() const { return *platform_; }

 protected:
  explicit Source(Platform& platform) : platform_(&platform) {}
  Platform* platform_;
  std::string name_;
  pybind11::object display_name_;
};

// True for a str, bytes or path-like name.
bool is_path(pybind11::handle source);

// Opens what open() was handed: a str, bytes or path-like name (any bytes
// in it), or an object with readinto() or read(). A name must lead to a
// regular file (read with positioned reads) or a FIFO (read as a stream);
// a device, socket or directory is refused before it is opened. Raises
// OSError with the name when it cannot be opened.
std::unique_ptr<Source> open_source(Platform& platform,
                                    pybind11::handle source);

}  // namespace tessarin::python
