/*
 * Keeps messages as checksummed records in numbered append-only files, with an index of them in
 * memory ordered by seq. Append writes to the newest file and adds an entry, Take reads entries
 * back from disk at a cursor, and Done marks one finished. Forget then drops finished entries from
 * the front and deletes the files wholly behind them. Opening rebuilds the index by scanning the
 * files in order, then begins a new file. One mutex guards the index and counters, while Sync
 * waits for the disk outside it. A seq is not stored in its record: it is the file's first seq
 * plus the record's place there.
 */
#include "fleet/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace gyrovane::fleet {

namespace {

// A record: "GYSP", the body's size and its CRC-32, then the body: the subject's size (16 bits)
// and the subject, the id's size and the id, then the message. Sizes are little-endian.
constexpr std::string_view kRecordMagic = "GYSP";
// The magic is at 0, the size at 4 and the CRC at 8; BodyAt and Append both rely on these offsets.
constexpr std::size_t kRecordHeader = 12;
constexpr std::string_view kSuffix = ".spool";
constexpr std::string_view kDoneMark = "done";

void Put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFFu));
}
// Holds at most 65535, which bounds the length of a subject and of an id.
void Put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFFu));
  out.push_back(static_cast<char>(v >> 8));
}
// Goes through unsigned char because a plain char may be signed, and a byte of 0x80 or more would
// then spread its sign over the higher bits.
std::uint32_t Get32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t{u[0]} | std::uint32_t{u[1]} << 8 | std::uint32_t{u[2]} << 16 |
         std::uint32_t{u[3]} << 24;
}
std::uint16_t Get16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>(u[0] | u[1] << 8);
}

std::uint32_t Crc(std::string_view body) {
  return static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
}

std::string SystemWords(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Twenty digits fit the largest 64-bit number, so the padding is never negative, and names sort as
// their numbers do. 42 gives eighteen zeros, then 42.spool. Recover accepts only names of this
// length.
std::string SegmentName(std::uint64_t first_seq) {
  std::string digits = std::to_string(first_seq);
  return std::string(20 - digits.size(), '0') + digits + std::string(kSuffix);
}

// The body of the record at `p` (of `available` bytes), or nullopt for one cut short or damaged.
std::optional<std::string_view> BodyAt(const char* p, std::size_t available) {
  if (available < kRecordHeader || std::string_view(p, 4) != kRecordMagic) return std::nullopt;
  const std::uint32_t size = Get32(p + 4);
  // Compared by subtraction, which cannot wrap after the check above, so a damaged size near the
  // 32-bit maximum is refused before any byte of the body is read.
  if (size > available - kRecordHeader) return std::nullopt;
  const std::string_view body(p + kRecordHeader, size);
  if (Crc(body) != Get32(p + 8)) return std::nullopt;
  return body;
}

// Each length is checked before the bytes it covers are read. With a subject of 3 bytes and an id
// of 2, the id's size is at 5, the id at 7 and the message from 9 to the end. The message may be
// empty, and `out.seq` is left to the caller.
bool Split(std::string_view body, Spool::Record& out) {
  if (body.size() < 2) return false;
  const std::size_t subject = Get16(body.data());
  if (body.size() < 2 + subject + 2) return false;
  const std::size_t id = Get16(body.data() + 2 + subject);
  if (body.size() < 4 + subject + id) return false;
  out.subject.assign(body.substr(2, subject));
  out.id.assign(body.substr(4 + subject, id));
  out.data.assign(body.substr(4 + subject + id));
  return true;
}

}  // namespace

std::filesystem::path DefaultSpoolFolder() {
  // An unset variable and an empty one both read as empty, so either falls through to the next
  // choice.
  const auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
  };
  std::filesystem::path state;
  if (const std::string s = env("STATE_DIRECTORY"); !s.empty()) {
    state = s.substr(0, s.find(':'));  // systemd lists several with colons; the first is ours
  } else if (::geteuid() == 0) {
    state = "/var/lib/gyrovane";
  } else if (const std::string x = env("XDG_STATE_HOME"); !x.empty()) {
    state = std::filesystem::path(x) / "gyrovane";
  } else {
    state = std::filesystem::path(env("HOME")) / ".local/state/gyrovane";
  }
  return state / "spool";
}

// One file of records. It is shared by segments_, the entries that point into it, unsynced_ and a
// running Sync, so its descriptor stays open until the last of them lets go. `count` includes
// records already done, since end_seq and the numbering of records depend on it. `removed` is
// atomic because Sync reads it without the mutex.
struct Spool::Segment {
  std::uint64_t first_seq = 0;
  std::uint64_t count = 0;
  std::uint64_t size = 0;
  std::filesystem::path path;
  int fd = -1;
  std::atomic<bool> removed{false};

  ~Segment() {
    if (fd >= 0) ::close(fd);
  }
  // Spent or dropped: the file goes now, its descriptor when the last holder lets go.
  void Remove() {
    removed = true;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  std::uint64_t end_seq() const { return first_seq + count; }
};

Spool::Spool(Options options) : options_(std::move(options)) {
  if (options_.segment_bytes == 0) {
    options_.segment_bytes =
        std::clamp<std::uint64_t>(options_.limit_bytes / 16, 64 << 10, std::uint64_t{64} << 20);
  }
  // At most a quarter of the limit, so dropping one file does not empty a full spool. With a limit
  // of 100 KiB, a sixteenth is raised to 64 KiB above and cut to 25 KiB here.
  options_.segment_bytes =
      std::min(options_.segment_bytes, std::max<std::uint64_t>(options_.limit_bytes / 4, 1));
  std::error_code ec;
  std::filesystem::create_directories(options_.folder, ec);
  if (ec) {
    throw std::runtime_error("cannot make the spool folder " + options_.folder.string() + ": " +
                             ec.message());
  }
  // Recover must come first: it sets next_seq_, which names and numbers the new file.
  Recover();
  StartSegment();
}

Spool::~Spool() {
  Sync();
}

void Spool::Recover() {
  {
    // Read before the files, since it decides which of their records are indexed. Without a
    // readable mark the bound stays 0 and every intact record found counts as not done.
    std::ifstream mark(options_.folder / kDoneMark);
    std::uint64_t below = 0;
    if (mark >> below) done_below_ = below;
  }
  marked_below_ = done_below_;
  std::vector<std::pair<std::uint64_t, std::filesystem::path>> found;
  for (const auto& e : std::filesystem::directory_iterator(options_.folder)) {
    const std::string name = e.path().filename().string();
    // Passes over the done mark and its temporary file, which live in the same folder.
    if (name.size() != 20 + kSuffix.size() || !name.ends_with(kSuffix)) continue;
    try {
      found.emplace_back(std::stoull(name.substr(0, 20)), e.path());
    } catch (const std::exception&) {
      continue;
    }
  }
  // Files are taken up by rising first seq, so entries_ comes out sorted, as the binary search in
  // Done needs.
  std::sort(found.begin(), found.end());
  for (const auto& [first, path] : found) {
    auto segment = std::make_shared<Segment>();
    segment->first_seq = first;
    segment->path = path;
    RecoverSegment(segment, done_below_);
  }
  // When every file was spent, only the mark remembers how far the numbers came. With a mark of
  // 500 and no files, the next message must be 500: numbered from 0, it would be taken for done at
  // the next opening.
  next_seq_ = std::max(next_seq_, done_below_);
  recovered_ = entries_.size();
  waiting_ = entries_.size();
}

// Indexes one file's records that are not done, and deletes the file if there are none. A file
// that cannot be opened is passed over.
void Spool::RecoverSegment(const std::shared_ptr<Segment>& segment, std::uint64_t done_below) {
  // A file's records are read whole; a damaged or cut record ends what the file holds (a
  // process killed in a write leaves the last one short), and the file is cut there.
  const int fd = ::open(segment->path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  segment->fd = fd;
  std::string bytes;
  {
    struct stat st {};
    if (::fstat(fd, &st) == 0) bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n =
          ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
  }
  std::size_t offset = 0;
  std::vector<Entry> entries;
  while (offset < bytes.size()) {
    const auto body = BodyAt(bytes.data() + offset, bytes.size() - offset);
    if (!body) break;
    // Done records are counted but not indexed. In a file that starts at 100 with a mark of 102,
    // records 100 and 101 only raise the count, and 102 becomes the first entry.
    const std::uint64_t seq = segment->first_seq + segment->count;
    const auto size = static_cast<std::uint32_t>(kRecordHeader + body->size());
    if (seq >= done_below) entries.push_back(Entry{seq, segment, offset, size});
    ++segment->count;
    offset += size;
  }
  if (offset < bytes.size() && ::ftruncate(fd, static_cast<off_t>(offset)) != 0) {
    error_ = "cannot cut the damaged end of " + segment->path.string() + ": " + SystemWords(errno);
  }
  segment->size = offset;
  // A file whose every record is done, or one that overlaps the file before it, is spent.
  if (entries.empty() || segment->first_seq < next_seq_) {
    if (!entries.empty()) error_ = "spool file " + segment->path.string() + " overlaps another";
    segment->Remove();
    return;
  }
  segments_.push_back(segment);
  bytes_ += segment->size;
  for (Entry& e : entries) entries_.push_back(std::move(e));
  // The next file may start later than this, leaving a hole in the numbers, but one that starts
  // earlier is refused as overlapping.
  next_seq_ = segment->end_seq();
}

// Begins the file that the next record goes into, named by the seq that record will have. It
// throws before segments_ is touched, so on failure the previous file stays the current one;
// Append turns the exception into a dropped message.
void Spool::StartSegment() {
  auto segment = std::make_shared<Segment>();
  segment->first_seq = next_seq_;
  segment->path = options_.folder / SegmentName(next_seq_);
  segment->fd = ::open(segment->path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (segment->fd < 0) {
    throw std::runtime_error("cannot write the spool file " + segment->path.string() + ": " +
                             SystemWords(errno));
  }
  segments_.push_back(std::move(segment));
}

std::optional<std::uint64_t> Spool::Append(std::string_view subject, std::string_view id,
                                           std::string_view data, bool handed_out) {
  std::string record;
  record.reserve(kRecordHeader + 4 + subject.size() + id.size() + data.size());
  record.append(kRecordMagic);
  // Places for the size and the CRC, filled in below once the body is complete. The record is
  // built before the lock is taken, so other callers do not wait for the checksum.
  Put32(record, 0);
  Put32(record, 0);
  Put16(record, static_cast<std::uint16_t>(subject.size()));
  record.append(subject);
  Put16(record, static_cast<std::uint16_t>(id.size()));
  record.append(id);
  record.append(data);
  const std::string_view body = std::string_view(record).substr(kRecordHeader);
  const auto body_size = static_cast<std::uint32_t>(body.size());
  const std::uint32_t crc = Crc(body);
  for (int i = 0; i < 4; ++i) {
    record[4 + i] = static_cast<char>((body_size >> (8 * i)) & 0xFFu);
    record[8 + i] = static_cast<char>((crc >> (8 * i)) & 0xFFu);
  }

  std::lock_guard lock(mutex_);
  // A file that is still empty takes a record of any size, so one larger than segment_bytes gets a
  // file to itself. With segment_bytes at 1000 and 900 used, a record of 200 begins a new file.
  if (segments_.back()->size > 0 &&
      segments_.back()->size + record.size() > options_.segment_bytes) {
    // Sync takes only the current file by itself, so a file left behind must be listed here to
    // reach the disk.
    unsynced_.push_back(segments_.back());
    try {
      StartSegment();
    } catch (const std::runtime_error& e) {
      error_ = e.what();
      ++dropped_.records;
      dropped_.bytes += data.size();
      ++dropped_.by_subject[std::string(subject)];
      return std::nullopt;
    }
  }
  Segment& segment = *segments_.back();
  std::size_t written = 0;
  // Written at an explicit offset, and segment.size moves only after the whole record is in. A
  // write that fails halfway therefore uses up no seq, and the next record overwrites its bytes.
  while (written < record.size()) {
    const ssize_t n = ::pwrite(segment.fd, record.data() + written, record.size() - written,
                               static_cast<off_t>(segment.size + written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = "cannot write the spool file " + segment.path.string() + ": " + SystemWords(errno);
      ++dropped_.records;
      dropped_.bytes += data.size();
      ++dropped_.by_subject[std::string(subject)];
      return std::nullopt;
    }
    written += static_cast<std::size_t>(n);
  }
  entries_.push_back(Entry{next_seq_, segments_.back(), segment.size,
                           static_cast<std::uint32_t>(record.size()), handed_out});
  if (!handed_out) {
    // The cursor passes a message already handed out only when nothing waits before it. With three
    // entries all taken it goes from 3 to 4; with one waiting at index 2 it stays there, and Take
    // skips the new entry later.
    ++waiting_;
  } else if (next_take_ + 1 == entries_.size()) {
    ++next_take_;  // it stays at the first not handed out
  }
  ++next_seq_;
  ++segment.count;
  segment.size += record.size();
  // The limit is applied after the write and spares the current file, so the spool can stand above
  // it while only that file is left.
  bytes_ += record.size();
  while (bytes_ > options_.limit_bytes && segments_.size() > 1) DropOldest();
  return next_seq_ - 1;
}

// Gives up the oldest file whole; the caller holds the mutex. Its entries are all at the front of
// entries_, because both lists run by seq. A later Done for one of them finds nothing and returns.
void Spool::DropOldest() {
  // A copy, not a reference: it keeps the descriptor open for the reads below once the list and
  // the entries have let go.
  const std::shared_ptr<Segment> oldest = segments_.front();
  segments_.pop_front();
  std::size_t removed = 0;
  while (!entries_.empty() && entries_.front().segment == oldest) {
    const Entry& e = entries_.front();
    // A message handed out is the publisher's until it is done; one still waiting is lost.
    if (!e.taken && !e.done) {
      --waiting_;
      ++dropped_.records;
      dropped_.bytes += e.size;
      Record r;
      // Read back only to learn the subject. If that fails, the loss still counts in records and
      // bytes but not in by_subject.
      std::string body(e.size, '\0');
      if (::pread(oldest->fd, body.data(), body.size(), static_cast<off_t>(e.offset)) ==
              static_cast<ssize_t>(body.size()) &&
          Split(std::string_view(body).substr(kRecordHeader), r)) {
        ++dropped_.by_subject[r.subject];
      }
    }
    entries_.pop_front();
    ++removed;
  }
  // The cursor is an index, so it moves down with the front. It stops at 0 when waiting entries
  // behind it went too: at 2 with 5 removed, it becomes 0.
  next_take_ -= std::min(next_take_, removed);
  bytes_ -= oldest->size;
  oldest->Remove();
  done_below_ = std::max(done_below_, oldest->end_seq());
}

// The byte limit is tested before each read, so the last record may pass it: with max_bytes at
// 1000 and records of 600, two are returned. Messages are read from their files, as the index
// holds no contents.
std::vector<Spool::Record> Spool::Take(std::size_t max_records, std::size_t max_bytes) {
  std::lock_guard lock(mutex_);
  std::vector<Record> out;
  std::size_t bytes = 0;
  while (next_take_ < entries_.size() && out.size() < max_records &&
         (out.empty() || bytes < max_bytes)) {
    Entry& e = entries_[next_take_];
    if (e.taken) {  // appended as handed out
      ++next_take_;
      continue;
    }
    std::string record(e.size, '\0');
    const ssize_t n =
        ::pread(e.segment->fd, record.data(), record.size(), static_cast<off_t>(e.offset));
    Record r;
    r.seq = e.seq;
    const auto body = n == static_cast<ssize_t>(record.size())
                          ? BodyAt(record.data(), record.size())
                          : std::nullopt;
    // Marked before the body is judged, so a damaged record cannot hold the cursor in place.
    e.taken = true;
    --waiting_;
    ++next_take_;
    if (!body || !Split(*body, r)) {
      // Damaged on disk since it was written: nothing to send, and nothing to wait for.
      error_ = "a damaged record in " + e.segment->path.string();
      e.done = true;
      continue;
    }
    bytes += record.size();
    out.push_back(std::move(r));
  }
  // A damaged record marked done above may now be at the front.
  Forget();
  return out;
}

// Messages may be finished in any order. A seq that was dropped or already forgotten is ignored.
void Spool::Done(std::uint64_t seq) {
  std::lock_guard lock(mutex_);
  // By search, not by subtraction: a file cut short after a crash leaves a hole in the numbers.
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), seq,
                                   [](const Entry& e, std::uint64_t s) { return e.seq < s; });
  if (it == entries_.end() || it->seq != seq) return;
  it->done = true;
  Forget();
}

// Removes only the unbroken run of done entries at the front; the caller holds the mutex. With 5,
// 6 and 7 indexed, Done(6) removes nothing, then Done(5) removes both and done_below_ becomes 7.
void Spool::Forget() {
  std::size_t removed = 0;
  while (!entries_.empty() && entries_.front().done) {
    entries_.pop_front();
    ++removed;
  }
  next_take_ -= std::min(next_take_, removed);
  done_below_ = std::max(done_below_, entries_.empty() ? next_seq_ : entries_.front().seq);
  // Whole files behind that point are spent; the one being written stays.
  while (segments_.size() > 1 && segments_.front()->end_seq() <= done_below_) {
    bytes_ -= segments_.front()->size;
    segments_.front()->Remove();
    segments_.pop_front();
  }
}

// Takes the files and the done bound in one locked step, then works from those copies. Messages
// appended later wait for the next call.
void Spool::Sync() {
  std::vector<std::shared_ptr<Segment>> files;
  std::uint64_t below = 0;
  {
    std::lock_guard lock(mutex_);
    files.swap(unsynced_);
    if (!segments_.empty()) files.push_back(segments_.back());
    below = done_below_;
  }
  for (const auto& f : files) {
    if (!f->removed && f->fd >= 0) ::fdatasync(f->fd);
  }
  // A mark that lags behind costs only repeats: a spool opened again hands out messages that were
  // already done.
  if (below != marked_below_) {
    WriteDoneMark(below);
    marked_below_ = below;
  }
}

void Spool::WriteDoneMark(std::uint64_t below) {
  // Written beside and renamed over, so a crash leaves the old mark or the new, never half.
  const std::filesystem::path mark = options_.folder / kDoneMark;
  const std::filesystem::path next = options_.folder / "done.next";
  {
    std::ofstream out(next, std::ios::trunc);
    out << below << '\n';
    if (!out) return;
  }
  std::error_code ignored;
  std::filesystem::rename(next, mark, ignored);
}

std::size_t Spool::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

// Walks every entry under the lock, because done ones stay in entries_ behind an earlier one that
// is not.
std::size_t Spool::pending() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const Entry& e : entries_) n += e.done ? 0 : 1;
  return n;
}

// Done records still count until their whole file is removed.
std::uint64_t Spool::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

Spool::Dropped Spool::TakeDropped() {
  std::lock_guard lock(mutex_);
  Dropped out = std::move(dropped_);
  // Moving leaves the plain counters as they were, so they are reset here.
  dropped_ = Dropped{};
  return out;
}

// Nothing clears the text, so it may tell of a failure that later writes have got past.
std::string Spool::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

}  // namespace gyrovane::fleet
