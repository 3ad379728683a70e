// The controller's "$" settings: the GRBL 1.1h defaults, their "$$" lines, the checks "$x=v"
// makes, and the non-volatile data (coordinate systems, G28/G30, startup lines) that lives beside
// them in EEPROM. Optionally kept in a state file so that a restarted emulator remembers them.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "emulator/codes.hpp"

namespace emberlink::emulator {

struct NonVolatile {
  std::array<Vec3, 6> wcs{};  // G54..G59
  Vec3 g28{};
  Vec3 g30{};
  std::array<std::string, 2> startup_lines{};  // $N0, $N1
  std::string build_info;                      // $I=..., shown in [VER:]
};

class SettingsTable {
 public:
  SettingsTable();

  // The value of setting `id`; 0 for a number GRBL does not have.
  double get(int id) const;
  bool flag(int id) const { return get(id) != 0.0; }
  bool has(double id) const;
  // Applies "$id=value" as GRBL does; returns the status code for the answer.
  int store(double id, double value);
  // "$$": every setting line, each ending in "\r\n".
  std::string report() const;
  // Back to the firmware defaults (settings only).
  void restore_defaults();
  // Another firmware's default for `id`, kept across restore_defaults(); sets the value too.
  void set_default(int id, double value);

  NonVolatile& nv() { return nv_; }
  const NonVolatile& nv() const { return nv_; }

  // The state file: settings and non-volatile data as "key=value" lines. load() leaves the
  // defaults for anything missing or unreadable and returns false if the file could not be read.
  bool load(const std::string& path);
  bool save(const std::string& path) const;

 private:
  std::map<int, double> values_;
  std::map<int, double> other_defaults_;
  NonVolatile nv_;
};

}  // namespace emberlink::emulator
