/*
 * Keeps the emulated controller's settings in a map from number to value, seeded from a fixed
 * table and overlaid with defaults registered for another firmware. That table also drives the
 * rest: its kinds decide how store() converts a value and how report() prints it, and a number
 * outside it is refused by store() and skipped by load(). store() reads other settings while
 * checking one, so the order of assignments matters. load() applies a state file on top of the
 * current values, and save() writes the same key=value form.
 */
#include "emulator/settings_table.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace emberlink::emulator {
namespace {

// Integer and Flag lose their fraction when stored; Float3 and Float0 keep it and differ only in
// the decimals printed.
enum class Kind { Integer, Flag, Float3, Float0 };

struct Definition {
  int id;
  double value;
  Kind kind;
};

// GRBL 1.1h's defaults.h (the generic 3-axis machine), in "$$" order.
constexpr Definition kDefinitions[] = {
    {0, 10, Kind::Integer},     {1, 25, Kind::Integer},     {2, 0, Kind::Integer},
    {3, 0, Kind::Integer},      {4, 0, Kind::Flag},         {5, 0, Kind::Flag},
    {6, 0, Kind::Flag},         {10, 1, Kind::Integer},     {11, 0.010, Kind::Float3},
    {12, 0.002, Kind::Float3},  {13, 0, Kind::Flag},        {20, 0, Kind::Flag},
    {21, 0, Kind::Flag},        {22, 0, Kind::Flag},        {23, 0, Kind::Integer},
    {24, 25.0, Kind::Float3},   {25, 500.0, Kind::Float3},  {26, 250, Kind::Integer},
    {27, 1.0, Kind::Float3},    {30, 1000, Kind::Float0},   {31, 0, Kind::Float0},
    {32, 0, Kind::Flag},        {100, 250.0, Kind::Float3}, {101, 250.0, Kind::Float3},
    {102, 250.0, Kind::Float3}, {110, 500.0, Kind::Float3}, {111, 500.0, Kind::Float3},
    {112, 500.0, Kind::Float3}, {120, 10.0, Kind::Float3},  {121, 10.0, Kind::Float3},
    {122, 10.0, Kind::Float3},  {130, 200.0, Kind::Float3}, {131, 200.0, Kind::Float3},
    {132, 200.0, Kind::Float3},
};

// GRBL refuses steps/mm and max-rate pairs that would need more than 30 kHz of step pulses.
constexpr double kMaxStepRateHz = 30000.0;

const Definition* find(int id) {
  for (const auto& d : kDefinitions)
    if (d.id == id) return &d;
  return nullptr;
}

std::string format_value(const Definition& d, double v) {
  char buf[64];
  switch (d.kind) {
    case Kind::Integer:
    case Kind::Flag: std::snprintf(buf, sizeof buf, "%ld", static_cast<long>(v)); break;
    case Kind::Float3: std::snprintf(buf, sizeof buf, "%.3f", v); break;
    case Kind::Float0: std::snprintf(buf, sizeof buf, "%.0f", v); break;
  }
  return buf;
}

void write_vec(std::ostream& out, const char* key, const Vec3& v) {
  out << key << '=' << v[0] << ',' << v[1] << ',' << v[2] << '\n';
}

// Parses into a temporary, so text such as "1,2" returns false and leaves `v` as it was.
bool read_vec(const std::string& text, Vec3& v) {
  Vec3 parsed{};
  char c1 = 0, c2 = 0;
  std::istringstream in(text);
  if (!(in >> parsed[0] >> c1 >> parsed[1] >> c2 >> parsed[2]) || c1 != ',' || c2 != ',') return false;
  v = parsed;
  return true;
}

}  // namespace

SettingsTable::SettingsTable() { restore_defaults(); }

void SettingsTable::restore_defaults() {
  values_.clear();
  for (const auto& d : kDefinitions) values_[d.id] = d.value;
  // Runs after the built-in defaults so that an entry for the same number wins.
  for (const auto& [id, value] : other_defaults_) values_[id] = value;
}

void SettingsTable::set_default(int id, double value) {
  other_defaults_[id] = value;
  values_[id] = value;
}

bool SettingsTable::has(double id) const {
  // The range tests come before the cast because converting an out-of-range double to int is
  // undefined; NaN already fails the first comparison.
  return id >= 0 && id == std::trunc(id) && id < 1e6 && values_.contains(static_cast<int>(id));
}

double SettingsTable::get(int id) const {
  auto it = values_.find(id);
  return it == values_.end() ? 0.0 : it->second;
}

int SettingsTable::store(double parameter, double value) {
  if (value < 0.0) return status::negative_value;
  if (parameter < 0 || parameter > 255) return status::invalid_statement;
  // A fractional number is cut, so 100.7 addresses setting 100.
  const int id = static_cast<int>(parameter);
  const Definition* d = find(id);
  if (d == nullptr) return status::invalid_statement;
  if (id >= 100) {
    const int axis = id % 10;
    const int group = (id - 100) / 10;
    // Steps/mm times mm/min gives steps per minute, hence the factor 60. With $110 at 500,
    // $100=3600 gives exactly 1800000 and passes; anything higher is refused. The partner's
    // current value counts, so raising both may depend on which is sent first.
    if (group == 0 && value * get(110 + axis) > kMaxStepRateHz * 60.0) return status::max_step_rate_exceeded;
    if (group == 1 && value * get(100 + axis) > kMaxStepRateHz * 60.0) return status::max_step_rate_exceeded;
    values_[id] = value;
    return status::ok;
  }
  // Capped before the cast so that the value fits even a 32-bit long.
  const long int_value = static_cast<long>(std::min(std::trunc(value), 1e9));
  switch (d->kind) {
    case Kind::Integer:
      if (id == 0 && int_value < 3) return status::setting_step_pulse_min;
      // Only the low byte is kept, so $1=300 stores 44; $26 is exempt and keeps 300.
      values_[id] = static_cast<double>(id == 26 ? int_value : (int_value & 0xff));
      return status::ok;
    case Kind::Flag:
      // Homing must already be on: $22=1 has to precede $20=1.
      if (id == 20 && int_value != 0 && !flag(22)) return status::soft_limit_error;
      // Turning homing off takes soft limits with it: they need a homed machine.
      if (id == 22 && int_value == 0) values_[20] = 0;
      // The fraction is already gone, so 0.5 stores 0 while 2 stores 1.
      values_[id] = int_value != 0 ? 1 : 0;
      return status::ok;
    case Kind::Float3:
    case Kind::Float0: values_[id] = value; return status::ok;
  }
  return status::invalid_statement;
}

std::string SettingsTable::report() const {
  std::string out;
  for (const auto& d : kDefinitions) out += "$" + std::to_string(d.id) + "=" + format_value(d, get(d.id)) + "\r\n";
  return out;
}

bool SettingsTable::load(const std::string& path) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    // Splitting at the first '=' lets a startup line contain further ones.
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "$I") {
      nv_.build_info = value;
    } else if (key.size() > 1 && key[0] == '$' && key[1] != 'N') {
      char* end = nullptr;
      // `end` must reach the end of the key, so "$1x" is ignored rather than read as setting 1.
      const long id = std::strtol(key.c_str() + 1, &end, 10);
      const double v = std::strtod(value.c_str(), nullptr);
      // Only what "$x=v" could have stored: a state file edited by hand may hold anything.
      if (*end == '\0' && id >= 0 && id <= 255 && find(static_cast<int>(id)) != nullptr && std::isfinite(v) &&
          v >= 0 && v < 1e9)
        values_[static_cast<int>(id)] = v;
    } else if (key == "$N0" || key == "$N1") {
      nv_.startup_lines[key[2] - '0'] = value;
    } else if (key.size() == 3 && key[0] == 'G' && key[1] == '5' && key[2] >= '4' && key[2] <= '9') {
      // "G54" maps to index 0 and "G59" to 5; a malformed vector keeps the previous one.
      read_vec(value, nv_.wcs[key[2] - '4']);
    } else if (key == "G28") {
      read_vec(value, nv_.g28);
    } else if (key == "G30") {
      read_vec(value, nv_.g30);
    }
  }
  return true;
}

bool SettingsTable::save(const std::string& path) const {
  // Written beside the target and renamed over it, so that a crash never leaves half a file.
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return false;
    // Seventeen significant digits bring a double back unchanged when it is read again.
    out.precision(17);
    for (const auto& [id, v] : values_) out << '$' << id << '=' << v << '\n';
    for (int i = 0; i < 6; ++i) write_vec(out, ("G5" + std::to_string(4 + i)).c_str(), nv_.wcs[i]);
    write_vec(out, "G28", nv_.g28);
    write_vec(out, "G30", nv_.g30);
    for (int i = 0; i < 2; ++i) out << "$N" << i << '=' << nv_.startup_lines[i] << '\n';
    out << "$I=" << nv_.build_info << '\n';
    // Flushing exposes buffered write errors before the rename, so a failed write leaves the old
    // file in place.
    if (!out.flush()) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace emberlink::emulator
