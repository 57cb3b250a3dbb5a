/*
 * Turns TOML text into a Profile, writes a Profile back as TOML, and applies one to raw samples.
 * ParseProfile checks the tables through Reader objects, and whatever is refused leaves as a
 * ProfileError. Conversion takes the temperature first, because the gyro and accel corrections
 * depend on it. PhysicalColumns and PhysicalValues both go gyro, accel, temperature, so that name
 * i belongs to value i; a change of order in one must be made in the other. Nothing is kept
 * between calls.
 */
#include "profile/sensor_profile.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace gyrovane::profile {

namespace {

struct UnitEntry {
  Unit unit;
  std::string_view name;
  std::string_view suffix;
};
// The names serve both ways: UnitName gives them to WriteProfile and UnitNamed looks them up when
// reading, so changing one stops profiles already written with it from being read. The suffixes
// end up in column names.
constexpr UnitEntry kUnits[] = {
    {Unit::kRadPerSecond, "rad/s", "rad_s"},   {Unit::kDegreePerSecond, "deg/s", "deg_s"},
    {Unit::kMeterPerSecond2, "m/s^2", "m_s2"}, {Unit::kStandardGravity, "g", "g"},
    {Unit::kDegreeCelsius, "degC", "c"},       {Unit::kKelvin, "K", "k"},
};

struct Alias {
  std::string_view name;
  Unit unit;
};
// Accepted on reading only. The spelling is not kept, so a profile that says "C" is written back
// with "degC".
constexpr Alias kAliases[] = {{"m/s²", Unit::kMeterPerSecond2},
                              {"m/s2", Unit::kMeterPerSecond2},
                              {"°C", Unit::kDegreeCelsius},
                              {"C", Unit::kDegreeCelsius}};

// A new Unit needs its own row in kUnits, since one without a row falls through to the first
// entry, rad/s.
const UnitEntry& EntryOf(Unit unit) {
  for (const UnitEntry& e : kUnits) {
    if (e.unit == unit) return e;
  }
  return kUnits[0];
}

std::optional<Unit> UnitNamed(std::string_view name) {
  for (const UnitEntry& e : kUnits) {
    if (e.name == name) return e.unit;
  }
  for (const Alias& a : kAliases) {
    if (a.name == name) return a.unit;
  }
  return std::nullopt;
}

int LineOf(const toml::node& node) {
  return static_cast<int>(node.source().begin.line);
}

// Reads one table of the profile, naming the file, line and key of anything wrong with it.
class Reader {
 public:
  // Holds references to the source name and the table, so both must outlive the Reader. The
  // prefix, such as "gyro.", goes before each key in errors.
  Reader(const std::string& source, const toml::table& table, std::string prefix)
      : source_(source), table_(table), prefix_(std::move(prefix)) {}

  // With a null `at` the error points to the line of the table itself, since a missing key has no
  // node to take a line from.
  [[noreturn]] void Fail(const toml::node* at, const std::string& key, const std::string& why) {
    throw ProfileError(source_, at != nullptr ? LineOf(*at) : LineOf(table_), Key(key), why);
  }

  // Refuses any key but these: a misspelt key must not quietly leave a value at its default.
  void OnlyKeys(std::initializer_list<std::string_view> known) {
    for (const auto& [key, node] : table_) {
      if (std::find(known.begin(), known.end(), key.str()) == known.end()) {
        Fail(&node, std::string(key.str()), "no such key here");
      }
    }
  }

  bool Has(const std::string& key) const { return table_.contains(key); }

  double Number(const std::string& key, bool nonzero) {
    const toml::node* node = Need(key);
    return NumberOf(*node, key, nonzero);
  }

  Vector3 Three(const std::string& key, bool nonzero) {
    const toml::node* node = Need(key);
    const toml::array* list = node->as_array();
    // The size is checked before the loop, so each get(i) below finds an element.
    if (list == nullptr || list->size() != 3) Fail(node, key, "must be a list of 3 numbers");
    Vector3 v{};
    // A bad element is reported under the list's key but with the element's own line, which helps
    // when the list spans several lines.
    for (std::size_t i = 0; i < 3; ++i) v[i] = NumberOf(*list->get(i), key, nonzero);
    return v;
  }

  Matrix3 ThreeByThree(const std::string& key) {
    const toml::node* node = Need(key);
    const toml::array* rows = node->as_array();
    if (rows == nullptr || rows->size() != 3) {
      Fail(node, key, "must be 3 rows of 3 numbers");
    }
    Matrix3 m{};
    for (std::size_t r = 0; r < 3; ++r) {
      // as_array gives null for a row that is not a list, so a flat list of 3 numbers is refused
      // here although it passed the size check above.
      const toml::array* row = rows->get(r)->as_array();
      if (row == nullptr || row->size() != 3)
        Fail(rows->get(r), key, "must be 3 rows of 3 numbers");
      for (std::size_t c = 0; c < 3; ++c) m[r][c] = NumberOf(*row->get(c), key, false);
    }
    return m;
  }

  // A unit must be both known and allowed in this table. For a gyro, "degC" is found by UnitNamed
  // but is not in `allowed`, and the error reads: unknown unit "degC": here it is rad/s or deg/s.
  Unit UnitOf(std::initializer_list<Unit> allowed) {
    const toml::node* node = Need("unit");
    // Empty when the value is not a string, which is how the error below tells a wrong type from a
    // wrong name.
    const std::optional<std::string> name = node->value<std::string>();
    std::string names;
    for (const Unit u : allowed) names += (names.empty() ? "" : " or ") + std::string(UnitName(u));
    const std::optional<Unit> unit = name ? UnitNamed(*name) : std::nullopt;
    if (!unit || std::find(allowed.begin(), allowed.end(), *unit) == allowed.end()) {
      Fail(node, "unit",
           (name ? "unknown unit \"" + *name + "\"" : std::string("must be a string")) +
               ": here it is " + names);
    }
    return *unit;
  }

 private:
  std::string Key(const std::string& key) const { return prefix_ + key; }

  // Never returns null, because Fail throws; callers use the result unchecked.
  const toml::node* Need(const std::string& key) {
    const toml::node* node = table_.get(key);
    if (node == nullptr) Fail(nullptr, key, "missing");
    return node;
  }

  double NumberOf(const toml::node& node, const std::string& key, bool nonzero) {
    // Integers pass too, so "scale = 1" is read as 1.0.
    if (!node.is_number()) Fail(&node, key, "must be a number");
    const double v = *node.value<double>();
    // TOML has literals for inf and nan, so being a number is not enough.
    if (!std::isfinite(v)) Fail(&node, key, "must be a finite number");
    if (nonzero && v == 0) Fail(&node, key, "a scale of 0 would turn every reading into 0");
    return v;
  }

  const std::string& source_;
  const toml::table& table_;
  std::string prefix_;
};

// Catches an entry such as "gyro = 5", which is a value and not a table. The reference returned
// points into the parsed root, which must stay alive while it is used.
const toml::table& SectionOf(const toml::node& node, const std::string& source,
                             const std::string& key) {
  const toml::table* t = node.as_table();
  if (t == nullptr)
    throw ProfileError(source, LineOf(node), key, "must be a table ([" + key + "])");
  return *t;
}

AxisGroup ReadGroup(const std::string& source, const toml::table& table, const std::string& key,
                    std::initializer_list<Unit> units) {
  Reader r(source, table, key + ".");
  r.OnlyKeys({"unit", "scale", "offset", "misalignment", "offset_tc", "scale_tc", "t_ref"});
  // Only the unit is set here. The other members keep their defaults, so an absent misalignment is
  // the identity and absent coefficients are 0.
  AxisGroup g{r.UnitOf(units)};
  g.scale = r.Three("scale", true);
  g.offset = r.Three("offset", false);
  if (r.Has("misalignment")) g.misalignment = r.ThreeByThree("misalignment");
  if (r.Has("offset_tc")) g.offset_tc = r.Three("offset_tc", false);
  if (r.Has("scale_tc")) g.scale_tc = r.Three("scale_tc", false);
  if (r.Has("t_ref")) {
    // Needed only when some coefficient is not 0: lists of zeros without a t_ref are accepted,
    // since the reference then has no effect on the result.
    g.t_ref = r.Number("t_ref", false);
  } else if (g.HasTemperatureCoefficients()) {
    r.Fail(nullptr, "t_ref", "missing: the temperature coefficients hold around it");
  }
  return g;
}

void Put(std::ostringstream& out, double v) {
  char text[40];
  // 17 significant digits identify a double exactly, so 0.1 goes out as 0.10000000000000001 and
  // reads back to the same bits. The longest result has 24 characters and fits the buffer. The 'n'
  // in the search below keeps inf and nan from getting a ".0".
  std::snprintf(text, sizeof text, "%.17g", v);
  std::string s = text;
  // A TOML float needs a point or an exponent; "1" alone would read back as an integer, which
  // is fine, but keeping floats floats keeps the file's meaning plain.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  out << s;
}

void Put(std::ostringstream& out, const Vector3& v) {
  out << '[';
  for (std::size_t i = 0; i < 3; ++i) {
    if (i) out << ", ";
    Put(out, v[i]);
  }
  out << ']';
}

void PutGroup(std::ostringstream& out, const char* key, const AxisGroup& g) {
  out << "\n[" << key << "]\nunit = \"" << UnitName(g.unit) << "\"\nscale = ";
  Put(out, g.scale);
  out << "\noffset = ";
  Put(out, g.offset);
  out << '\n';
  // Left out when it is the identity, which reading puts back by default.
  if (g.misalignment != kIdentity) {
    out << "misalignment = [\n";
    for (const Vector3& row : g.misalignment) {
      out << "  ";
      Put(out, row);
      out << ",\n";
    }
    out << "]\n";
  }
  // A t_ref other than 0 is written even without coefficients, or it would be lost on reading
  // back. With coefficients it must be written even when it is 0, because ReadGroup refuses them
  // without it.
  if (g.HasTemperatureCoefficients() || g.t_ref != 0) {
    out << "offset_tc = ";
    Put(out, g.offset_tc);
    out << "\nscale_tc = ";
    Put(out, g.scale_tc);
    out << "\nt_ref = ";
    Put(out, g.t_ref);
    out << '\n';
  }
}

std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

}  // namespace

std::string_view UnitName(Unit unit) {
  return EntryOf(unit).name;
}
std::string_view UnitSuffix(Unit unit) {
  return EntryOf(unit).suffix;
}

bool AxisGroup::HasTemperatureCoefficients() const {
  return offset_tc != Vector3{0, 0, 0} || scale_tc != Vector3{0, 0, 0};
}

namespace {

// "sensor.toml:3: gyro.scale: why", built by appending: GCC 12 at -O3 takes the same message
// joined with operator+ for an overlapping copy (-Wrestrict) and refuses the build.
std::string Located(const std::string& source, int line, const std::string& key,
                    const std::string& why) {
  std::string text = source;
  if (line > 0) text.append(":").append(std::to_string(line));
  if (!key.empty()) text.append(": ").append(key);
  return text.append(": ").append(why);
}

}  // namespace

ProfileError::ProfileError(const std::string& source, int line, const std::string& key,
                           const std::string& why)
    : std::runtime_error(Located(source, line, key, why)), line_(line), key_(key) {}

// Every table is optional, and an empty text gives a profile without groups. Each group is checked
// by itself first; what depends on two tables is checked at the end.
Profile ParseProfile(std::string_view text, const std::string& source) {
  toml::table root;
  try {
    root = toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    // Syntax errors are turned into ProfileError, so a caller has one type to catch. There is no
    // key to name yet.
    throw ProfileError(source, static_cast<int>(e.source().begin.line), "",
                       std::string(e.description()));
  }
  Profile p;
  // The default, replaced below if the profile has a name: "cal/bench.toml" gives "bench".
  p.name = std::filesystem::path(source).stem().string();
  Reader top(source, root, "");
  top.OnlyKeys({"name", "gyro", "accel", "temperature"});
  if (const toml::node* name = root.get("name")) {
    if (!name->is_string()) top.Fail(name, "name", "must be a string");
    p.name = *name->value<std::string>();
  }
  if (const toml::node* gyro = root.get("gyro")) {
    p.gyro = ReadGroup(source, SectionOf(*gyro, source, "gyro"), "gyro",
                       {Unit::kRadPerSecond, Unit::kDegreePerSecond});
  }
  if (const toml::node* accel = root.get("accel")) {
    p.accel = ReadGroup(source, SectionOf(*accel, source, "accel"), "accel",
                        {Unit::kMeterPerSecond2, Unit::kStandardGravity});
  }
  if (const toml::node* temp = root.get("temperature")) {
    Reader r(source, SectionOf(*temp, source, "temperature"), "temperature.");
    r.OnlyKeys({"unit", "scale", "offset"});
    // Braces evaluate their values from left to right, so with several faults the unit is reported
    // first, then the scale, then the offset.
    p.temperature = Temperature{r.UnitOf({Unit::kDegreeCelsius, Unit::kKelvin}),
                                r.Number("scale", true), r.Number("offset", false)};
  }
  // Waits until all tables are read. Without this check ToPhysical would take the temperature as 0
  // and shift every reading by the coefficients times -t_ref.
  for (const auto* group : {&p.gyro, &p.accel}) {
    if (*group && (*group)->HasTemperatureCoefficients() && !p.temperature) {
      const std::string key = group == &p.gyro ? "gyro" : "accel";
      throw ProfileError(source, LineOf(*root.get(key)), key + ".offset_tc",
                         "temperature coefficients need a [temperature] table to read T from");
    }
  }
  return p;
}

Profile ReadProfile(const std::filesystem::path& path) {
  // The path is also passed on as the source, so errors name it and its stem becomes the default
  // name.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ProfileError(path.string(), 0, "", "cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  return ParseProfile(text.str(), path.string());
}

std::string WriteProfile(const Profile& p) {
  std::ostringstream out;
  out << "# A sensor profile: counts to physical units (profile/PROFILE_FORMAT.md).\n";
  // Must come before the first table header: in TOML a key after [gyro] belongs to that table.
  out << "name = " << Quoted(p.name) << '\n';
  if (p.gyro) PutGroup(out, "gyro", *p.gyro);
  if (p.accel) PutGroup(out, "accel", *p.accel);
  if (p.temperature) {
    out << "\n[temperature]\nunit = \"" << UnitName(p.temperature->unit) << "\"\nscale = ";
    Put(out, p.temperature->scale);
    out << "\noffset = ";
    Put(out, p.temperature->offset);
    out << '\n';
  }
  return out.str();
}

Vector3 ToPhysical(const AxisGroup& g, const Vector3& raw, double t) {
  // Set to 0 without coefficients, so that `t` has no influence at all; even a NaN would otherwise
  // spread through the products with 0.
  const double dt = g.HasTemperatureCoefficients() ? t - g.t_ref : 0;
  Vector3 u{};
  for (std::size_t i = 0; i < 3; ++i) {
    const double offset = g.offset[i] + g.offset_tc[i] * dt;
    const double scale = g.scale[i] * (1 + g.scale_tc[i] * dt);
    u[i] = scale * (raw[i] - offset);
  }
  Vector3 out{};
  // Each output axis mixes all three of `u`, so `u` must be complete before this loop and cannot
  // be overwritten in place.
  for (std::size_t r = 0; r < 3; ++r) {
    out[r] =
        g.misalignment[r][0] * u[0] + g.misalignment[r][1] * u[1] + g.misalignment[r][2] * u[2];
  }
  return out;
}

double ToPhysical(const Temperature& t, double raw) {
  return t.scale * (raw - t.offset);
}

PhysicalSample ToPhysical(const Profile& p, const records::Sample& s) {
  PhysicalSample out;
  if (p.temperature) out.temperature = ToPhysical(*p.temperature, s.temp);
  // The 0 stands in only when the profile has no temperature. ParseProfile allows no coefficients
  // in that case, so the value is then ignored.
  const double t = out.temperature.value_or(0);
  if (p.gyro)
    out.gyro = ToPhysical(*p.gyro, {double(s.gyro_x), double(s.gyro_y), double(s.gyro_z)}, t);
  if (p.accel) {
    out.accel = ToPhysical(*p.accel, {double(s.accel_x), double(s.accel_y), double(s.accel_z)}, t);
  }
  return out;
}

std::vector<PhysicalColumn> PhysicalColumns(const Profile& p) {
  std::vector<PhysicalColumn> columns;
  const auto group = [&](const char* stem, const std::optional<AxisGroup>& g) {
    if (!g) return;
    // "gyro", 'x' and the suffix "rad_s" make "gyrox_rad_s". ProfileWords relies on a group adding
    // exactly three columns in a row.
    for (const char axis : {'x', 'y', 'z'}) {
      std::string name = stem;
      name += axis;
      name += '_';
      name += UnitSuffix(g->unit);
      columns.push_back({std::move(name), g->unit});
    }
  };
  group("gyro", p.gyro);
  group("accel", p.accel);
  if (p.temperature) {
    columns.push_back(
        {"temp_" + std::string(UnitSuffix(p.temperature->unit)), p.temperature->unit});
  }
  return columns;
}

std::vector<std::string> PhysicalColumnNames(const Profile& p) {
  std::vector<std::string> names;
  for (PhysicalColumn& c : PhysicalColumns(p)) names.push_back(std::move(c.name));
  return names;
}

// A value is present exactly when its group is in the profile, so the count equals the number of
// PhysicalColumns: gyro and temperature without accel give 3 + 1 = 4.
std::size_t PhysicalValues(const Profile& p, const records::Sample& s, double* out) {
  const PhysicalSample v = ToPhysical(p, s);
  std::size_t n = 0;
  if (v.gyro) {
    for (const double x : *v.gyro) out[n++] = x;
  }
  if (v.accel) {
    for (const double x : *v.accel) out[n++] = x;
  }
  if (v.temperature) out[n++] = *v.temperature;
  return n;
}

std::string ProfileWords(const Profile& p) {
  // Appended in steps: GCC 12 at -O3 takes strings joined with operator+ for overlapping
  // copies, and warnings are errors.
  std::string words = p.name;
  words += ':';
  const auto part = [&](std::string_view first, std::string_view last, Unit unit) {
    // The text still ends in the colon only before the first part, so later parts get a comma and
    // the first does not.
    if (words.back() != ':') words += ',';
    words += ' ';
    words += first;
    if (!last.empty()) {
      words += "..";
      words += last;
    }
    words += " in ";
    words += UnitName(unit);
  };
  const std::vector<PhysicalColumn> columns = PhysicalColumns(p);
  for (std::size_t i = 0; i < columns.size();) {
    // A group's three axes as a range, the temperature alone.
    const bool axes = columns[i].name.rfind("temp_", 0) != 0;
    // The third axis is two places on. With gyro and temperature, i goes 0, 3, 4: one range from
    // columns 0 and 2, then column 3 alone.
    part(columns[i].name, axes ? std::string_view(columns[i + 2].name) : std::string_view(),
         columns[i].unit);
    i += axes ? 3 : 1;
  }
  if (words.back() == ':') words += " no groups, so no physical columns";
  return words;
}

}  // namespace gyrovane::profile
