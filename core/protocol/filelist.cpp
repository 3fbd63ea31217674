// FileList: manifest entries packed into blocks.
//
// One entry is a varint of field bits (the fields that are not empty, and
// the two flags themselves) followed by the values of the set fields in
// FileMetadata's order: integers as zig-zag varints, the mode as a varint,
// coordinates as their 8 bytes, texts as a varint length and the bytes,
// the attribute map and the access list as a varint count and their texts.
// Entries never span blocks; every kIndexEvery-th entry's place is indexed
// so that operator[] walks at most that many entries.
#include <algorithm>
#include <cstring>
#include <limits>

#include "common/env.h"
#include "protocol/message.h"

namespace drovel::protocol {

namespace {

// Stores file entries as packed bytes and unpacks them again one at a time as an iterator moves.
// An append packs the entry first, then Storage::Add finds room, asks the budget lease when one is
// attached, and updates the running totals. Reads go through At(), which starts from an index slot
// and decodes forward, so each entry handed out is a fresh copy and not a reference into the list.
// Storage is shared through a counted pointer and copied before a write when anyone else holds it,
// so an iterator keeps seeing the list as it was when the iterator was made.
constexpr size_t kBlockBytes = 64 * 1024;
constexpr size_t kIndexEvery = 64;

// Pack and Unpack both go by these bits, so a new field needs a bit here and a line at the same
// place in both functions. All 21 bits together still fit a three-byte varint.
enum Bit : uint32_t {
  kFileId = 1u << 0,
  kName = 1u << 1,
  kSize = 1u << 2,
  kMime = 1u << 3,
  kRel = 1u << 4,
  kModified = 1u << 5,
  kCreated = 1u << 6,
  kLat = 1u << 7,
  kLon = 1u << 8,
  kSource = 1u << 9,
  kIntent = 1u << 10,
  kAsset = 1u << 11,
  kOriginal = 1u << 12,
  kSubtype = 1u << 13,
  kSha = 1u << 14,
  kOffset = 1u << 15,
  kKind = 1u << 16,
  kMode = 1u << 17,
  kLink = 1u << 18,
  kXattrs = 1u << 19,
  kAcl = 1u << 20,
};

// Writes seven bits at a time, lowest first, with the top bit set on every byte but the last. 300
// becomes 0xAC 0x02: the low seven bits are 44, marked with 0x80, and 2 remains.
void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
void PutInt(std::string& out, int64_t v) {
  // Moves the sign to the lowest bit so that small negative numbers stay short: 0, -1, 1, -2
  // become 0, 1, 2, 3. The shift by 63 gives all ones for a negative number and zero otherwise.
  // The left shift is done unsigned to avoid signed overflow.
  PutVarint(out, (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
}
void PutText(std::string& out, const std::string& s) {
  PutVarint(out, s.size());
  out.append(s);
}
void PutDouble(std::string& out, double d) {
  char b[8];
  std::memcpy(b, &d, 8);
  out.append(b, 8);
}

// Reads what Pack wrote; the bytes are our own, so they are trusted.
struct Reader {
  // The next unread byte. There is no end pointer, so a Reader must start exactly where Pack began
  // an entry, and its calls must follow Pack's order.
  const char* p;
  uint64_t Varint() {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      const auto b = static_cast<unsigned char>(*p++);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
  }
  int64_t Int() {
    const uint64_t z = Varint();
    // Undoes PutInt: ~(z & 1) + 1 is all ones for an odd z and zero for an even one. For z = 3, 1
    // is flipped to -2.
    return static_cast<int64_t>((z >> 1) ^ (~(z & 1) + 1));
  }
  std::string Text() {
    const size_t n = Varint();
    std::string s(p, n);
    p += n;
    return s;
  }
  double Double() {
    double d;
    std::memcpy(&d, p, 8);
    p += 8;
    return d;
  }
};

// Appends one entry to `out`. An entry with nothing set is the single byte 0, and one with just
// the name "a.txt" takes seven bytes: the bits, the length 5 and the text.
void Pack(std::string& out, const FileMetadata& f) {
  uint32_t bits = 0;
  if (f.fileId != 0) bits |= kFileId;
  if (!f.name.empty()) bits |= kName;
  if (f.size != 0) bits |= kSize;
  if (!f.mimeType.empty()) bits |= kMime;
  if (!f.relativePath.empty()) bits |= kRel;
  if (f.modifiedAt != 0) bits |= kModified;
  if (f.media.createdAt != 0) bits |= kCreated;
  // A coordinate of exactly 0 is left out and comes back as the default, while NaN compares
  // unequal to 0 and is written.
  if (f.media.latitude != 0) bits |= kLat;
  if (f.media.longitude != 0) bits |= kLon;
  if (!f.media.source.empty()) bits |= kSource;
  if (!f.media.intent.empty()) bits |= kIntent;
  if (!f.media.assetId.empty()) bits |= kAsset;
  if (f.media.isOriginal) bits |= kOriginal;
  if (f.media.isSubtype) bits |= kSubtype;
  if (!f.sha256.empty()) bits |= kSha;
  if (f.offset != 0) bits |= kOffset;
  if (!f.kind.empty()) bits |= kKind;
  if (f.mode != 0) bits |= kMode;
  if (!f.linkTarget.empty()) bits |= kLink;
  if (!f.xattrs.empty()) bits |= kXattrs;
  if (!f.acl.empty()) bits |= kAcl;
  PutVarint(out, bits);
  if (bits & kFileId) PutInt(out, f.fileId);
  if (bits & kName) PutText(out, f.name);
  if (bits & kSize) PutInt(out, f.size);
  if (bits & kMime) PutText(out, f.mimeType);
  if (bits & kRel) PutText(out, f.relativePath);
  if (bits & kModified) PutInt(out, f.modifiedAt);
  if (bits & kCreated) PutInt(out, f.media.createdAt);
  if (bits & kLat) PutDouble(out, f.media.latitude);
  if (bits & kLon) PutDouble(out, f.media.longitude);
  if (bits & kSource) PutText(out, f.media.source);
  if (bits & kIntent) PutText(out, f.media.intent);
  if (bits & kAsset) PutText(out, f.media.assetId);
  if (bits & kSha) PutText(out, f.sha256);
  if (bits & kOffset) PutInt(out, f.offset);
  if (bits & kKind) PutText(out, f.kind);
  if (bits & kMode) PutVarint(out, f.mode);
  if (bits & kLink) PutText(out, f.linkTarget);
  if (bits & kXattrs) {
    PutVarint(out, f.xattrs.size());
    for (const auto& [k, v] : f.xattrs) {
      PutText(out, k);
      PutText(out, v);
    }
  }
  if (bits & kAcl) {
    PutVarint(out, f.acl.size());
    for (const auto& a : f.acl) PutText(out, a);
  }
}

// Unpacks the entry at `p` into `f` and returns the byte after it.
const char* Unpack(const char* p, FileMetadata& f) {
  Reader r{p};
  // Pack leaves out empty fields, so the target is reset first; an iterator unpacks into the same
  // object again and again, and values of the previous entry would otherwise show through.
  f = FileMetadata();
  const uint64_t bits = r.Varint();
  if (bits & kFileId) f.fileId = r.Int();
  if (bits & kName) f.name = r.Text();
  if (bits & kSize) f.size = r.Int();
  if (bits & kMime) f.mimeType = r.Text();
  if (bits & kRel) f.relativePath = r.Text();
  if (bits & kModified) f.modifiedAt = r.Int();
  if (bits & kCreated) f.media.createdAt = r.Int();
  if (bits & kLat) f.media.latitude = r.Double();
  if (bits & kLon) f.media.longitude = r.Double();
  if (bits & kSource) f.media.source = r.Text();
  if (bits & kIntent) f.media.intent = r.Text();
  if (bits & kAsset) f.media.assetId = r.Text();
  // The two flags have no bytes of their own, so nothing is read for them here.
  f.media.isOriginal = (bits & kOriginal) != 0;
  f.media.isSubtype = (bits & kSubtype) != 0;
  if (bits & kSha) f.sha256 = r.Text();
  if (bits & kOffset) f.offset = r.Int();
  if (bits & kKind) f.kind = r.Text();
  if (bits & kMode) f.mode = static_cast<uint32_t>(r.Varint());
  if (bits & kLink) f.linkTarget = r.Text();
  if (bits & kXattrs) {
    for (uint64_t n = r.Varint(); n > 0; --n) {
      // The key is read in its own statement because an assignment evaluates its right side first;
      // with both reads in one expression the value would be taken before the key.
      std::string k = r.Text();
      f.xattrs[std::move(k)] = r.Text();
    }
  }
  if (bits & kAcl) {
    const uint64_t n = r.Varint();
    f.acl.reserve(n);
    for (uint64_t i = 0; i < n; ++i) f.acl.push_back(r.Text());
  }
  return r.p;
}

}  // namespace

// What a FileList points to. A list without one is empty, and the accessors answer 0 for it.
struct FileList::Storage {
  std::vector<std::string> blocks;
  std::vector<std::pair<uint32_t, uint32_t>> index;  // (block, offset) of entry k * kIndexEvery
  size_t count = 0;
  // Kept as a sum so that Memory() need not walk the blocks. It changes just when a block is made,
  // since appends stay within a block's reserved capacity.
  size_t blockBytes = 0;  // the blocks' capacities
  int64_t totalBytes = 0;
  size_t dirs = 0;
  BudgetLease lease;
  size_t perEntry = 0;
  bool charged = false;
  // Further leases that live as long as this storage, such as the one for a request's own texts.
  std::vector<BudgetLease> also;

  size_t Memory() const {
    return sizeof(Storage) + blockBytes + index.capacity() * sizeof(index[0]) + blocks.capacity() * sizeof(std::string);
  }
  // Adds the packed entry `packed` (of `f`); false when the charge refuses,
  // unless `always` (then the charge may fall behind).
  bool Add(const std::string& packed, const FileMetadata& f, bool always) {
    // A block is never grown past its capacity. With 36 bytes left, a 40-byte entry opens a new
    // block, and an entry larger than kBlockBytes gets a block of its own size.
    const bool new_block = blocks.empty() || blocks.back().capacity() - blocks.back().size() < packed.size();
    const size_t block_cap = new_block ? std::max(kBlockBytes, packed.size()) : 0;
    if (charged) {
      // The next index slot and block list entry are counted generously.
      const size_t after = Memory() + block_cap + 2 * sizeof(index[0]) + 2 * sizeof(std::string);
      // Reserve takes the new total, not an increment. It runs before anything is changed, so a
      // refused entry leaves the list as it was.
      if (!lease.Reserve(after + (count + 1) * perEntry, 256 * 1024) && !always) return false;
    }
    if (new_block) {
      blocks.emplace_back();
      blocks.back().reserve(block_cap);
      blockBytes += blocks.back().capacity();
    }
    // Must run after the block is chosen and before the append, while the block's size is still
    // the offset where this entry will start. Entries 0, 64, 128 and so on get a slot.
    if (count % kIndexEvery == 0) {
      index.emplace_back(static_cast<uint32_t>(blocks.size() - 1), static_cast<uint32_t>(blocks.back().size()));
    }
    blocks.back().append(packed);
    ++count;
    // The sum stops at the largest value instead of overflowing: with the total 5 below the
    // maximum, a size of 10 sets it to the maximum.
    if (f.size > 0 && totalBytes > std::numeric_limits<int64_t>::max() - f.size) {
      totalBytes = std::numeric_limits<int64_t>::max();
    } else {
      totalBytes += f.size;
    }
    if (common::EqualFoldAscii(f.kind, "directory")) ++dirs;
    return true;
  }
};

FileList::FileList(std::initializer_list<FileMetadata> entries) : FileList(std::vector<FileMetadata>(entries)) {}

FileList::FileList(const std::vector<FileMetadata>& entries) {
  for (const auto& e : entries) push_back(e);
}

size_t FileList::size() const { return s_ ? s_->count : 0; }
int64_t FileList::TotalBytes() const { return s_ ? s_->totalBytes : 0; }
size_t FileList::DirectoryCount() const { return s_ ? s_->dirs : 0; }
size_t FileList::MemoryBytes() const { return s_ ? s_->Memory() : 0; }
size_t FileList::ChargedBytes() const {
  if (!s_) return 0;
  size_t n = s_->lease.bytes();
  for (const auto& l : s_->also) n += l.bytes();
  return n;
}

void FileList::HoldAlso(BudgetLease lease) { mutableStorage().also.push_back(std::move(lease)); }

// Every change goes through here. It makes the storage on first use and splits it off when shared,
// including when a live iterator holds it. The split copies all blocks, so appending while
// iterating is costly.
FileList::Storage& FileList::mutableStorage() {
  if (!s_) {
    s_ = std::make_shared<Storage>();
  } else if (s_.use_count() > 1) {
    // Shared: the copy is this list's own (and carries no charge).
    auto copy = std::make_shared<Storage>();
    copy->blocks = s_->blocks;
    copy->index = s_->index;
    copy->count = s_->count;
    copy->totalBytes = s_->totalBytes;
    copy->dirs = s_->dirs;
    // Summed anew because a copied string may have a different capacity from its source.
    for (const auto& b : copy->blocks) copy->blockBytes += b.capacity();
    s_ = std::move(copy);
  }
  return *s_;
}

void FileList::push_back(const FileMetadata& f) {
  std::string packed;
  Pack(packed, f);
  (void)mutableStorage().Add(packed, f, true);
}

// Can refuse only while the storage is the one ChargeTo marked; a private copy made by
// mutableStorage() is uncharged and takes any entry.
bool FileList::TryAppend(const FileMetadata& f) {
  std::string packed;
  Pack(packed, f);
  return mutableStorage().Add(packed, f, false);
}

// Reserves nothing by itself. The next append asks for the whole of Memory() plus the per-entry
// share, so entries already present are counted then.
void FileList::ChargeTo(BudgetLease lease, size_t per_entry) {
  Storage& st = mutableStorage();
  st.lease = std::move(lease);
  st.perEntry = per_entry;
  st.charged = true;
}

// An index past the end gives an empty entry rather than an error.
FileMetadata FileList::operator[](size_t i) const {
  auto it = At(i);
  return it == end() ? FileMetadata() : *it;
}

std::vector<FileMetadata> FileList::ToVector() const {
  std::vector<FileMetadata> out;
  out.reserve(size());
  for (const auto& f : *this) out.push_back(f);
  return out;
}

// Compares entries by their JSON form. One end test is enough because the sizes are already known
// to be equal.
bool FileList::operator==(const FileList& o) const {
  if (size() != o.size()) return false;
  auto a = begin(), b = o.begin();
  for (; a != end(); ++a, ++b) {
    if (a->ToJson() != b->ToJson()) return false;
  }
  return true;
}

FileList::const_iterator FileList::begin() const { return At(0); }

// For i = 130 it takes index slot 2, loads entry 128 and steps twice. An index out of range gives
// a default iterator, which serves as end().
FileList::const_iterator FileList::At(size_t i) const {
  const_iterator it;
  if (!s_ || i >= s_->count) return it;
  const size_t indexed = i - i % kIndexEvery;
  // Keeps the storage alive, and with it the block list that blocks_ points to.
  it.keep_ = s_;
  it.blocks_ = &s_->blocks;
  it.blockIndex_ = s_->index[i / kIndexEvery].first;
  it.pos_ = s_->index[i / kIndexEvery].second;
  it.left_ = s_->count - indexed;
  it.load();
  for (size_t k = indexed; k < i; ++k) ++it;
  return it;
}

// Needs at least one entry left, because the search for the next block has no other stop.
// Afterwards pos_ is the start of the following entry, or the block's end, which the loop steps
// over next time.
void FileList::const_iterator::load() {
  while (pos_ == (*blocks_)[blockIndex_].size()) {
    ++blockIndex_;
    pos_ = 0;
  }
  const std::string& b = (*blocks_)[blockIndex_];
  const char* end = Unpack(b.data() + pos_, cur_);
  pos_ = static_cast<size_t>(end - b.data());
}

FileList::const_iterator& FileList::const_iterator::operator++() {
  // left_ counts the entry in cur_ too, so the last step brings it to 0 without a load. Dropping
  // keep_ then lets the list be changed without a copy; a step past the end does nothing more.
  if (left_ > 0 && --left_ > 0) {
    load();
  } else {
    keep_.reset();
    cur_ = FileMetadata();
  }
  return *this;
}

}  // namespace drovel::protocol
