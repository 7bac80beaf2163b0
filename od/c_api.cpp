// The C interface: a handle over a Dictionary; every export catches everything at its edge.
#include <cstring>
#include <memory>
#include <new>

#include "od/ini.h"
#include "tarnix_od.h"
#include "tarnix_od.hpp"

using namespace tarnix::od;

// A handle owns all that the exports point into: the texts they return are borrowed and die with
// TarnixOd_Close. diagnostic_texts and type_names run parallel to diagnostics and entries(), so
// one bounds check on a position serves both. No export changes the dictionary once Open or Parse
// has returned.
struct TarnixOd {
  Dictionary dictionary;
  Diagnostics diagnostics;
  // Built once, so that TarnixOd_Diagnostic can return a c_str() that outlives the call; a string
  // made on the spot would be gone on return.
  std::vector<std::string> diagnostic_texts;
  std::vector<std::string> type_names;  ///< one per entry
  int status = TARNIX_OD_OK;
  std::string last_error;
};

namespace {

/// Fills what the handle keeps beside the dictionary.
void finish(TarnixOd &od) {
  // Runs once per handle, after the dictionary is in place: a second run would append a second set
  // and break the match of positions.
  for (const Diagnostic &diagnostic : od.diagnostics)
    od.diagnostic_texts.push_back(diagnostic.to_string());
  for (const Entry &entry : od.dictionary.entries())
    od.type_names.push_back(type_name(entry.type));
  // A status set earlier, the file error of TarnixOd_Open, wins over the status of the dictionary,
  // which was then never parsed.
  if (od.status != TARNIX_OD_OK) return;
  switch (od.dictionary.status()) {
    case LoadStatus::loaded:
      break;
    case LoadStatus::values_set_aside:
      od.status = TARNIX_OD_SET_ASIDE;
      break;
    case LoadStatus::not_a_device_file:
      od.status = TARNIX_OD_FILE_ERROR;
      break;
  }
}

// Hands `result` back so that a caller can store the message and return in one statement.
int fail(TarnixOd *od, int result, const char *what) {
  od->last_error = what;
  return result;
}

// An absent text gives nullptr and an empty one gives "", so a C caller can tell the two apart.
// The pointer is into the optional's own string.
const char *c_text(const std::optional<std::string> &text) {
  return text ? text->c_str() : nullptr;
}

/// Runs a call that may throw and turns what it throws into a result.
template <typename Call>
int guarded(TarnixOd *od, Call &&call) {
  try {
    // After a success the last error is therefore empty. Argument checks return before this point,
    // so TARNIX_OD_ARGUMENT leaves the text of an earlier call in place.
    od->last_error.clear();
    return call();
  } catch (const ValueError &error) {
    return fail(od, TARNIX_OD_VALUE, error.what());
  } catch (const std::bad_alloc &) {
    // Must stand before the std::exception handler, which would otherwise take it and report
    // TARNIX_OD_VALUE.
    return fail(od, TARNIX_OD_NO_MEMORY, "out of memory");
  } catch (const std::exception &error) {
    return fail(od, TARNIX_OD_VALUE, error.what());
  }
}

/// Copies out a result that may not fit; its length is reported either way.
int copy_out(TarnixOd *od, const void *data, std::size_t size, void *out, std::size_t room,
             std::size_t *length, bool terminate) {
  *length = size;
  // The reported length leaves out the NUL. A text of 2 characters needs room 3: with room 2 the
  // result is TARNIX_OD_ROOM, the length is 2 and nothing is written, so the caller retries with
  // length + 1.
  if (size + (terminate ? 1 : 0) > room)
    return fail(od, TARNIX_OD_ROOM, "the output buffer is too small");
  // With size 0 either pointer may be null, which memcpy does not allow even for no bytes.
  if (size > 0) std::memcpy(out, data, size);
  if (terminate) static_cast<char *>(out)[size] = '\0';
  return TARNIX_OD_OK;
}

bool valid_entry(const TarnixOd *od, std::size_t position) {
  return od && position < od->dictionary.entries().size();
}

}  // namespace

extern "C" {

// A file that cannot be read still gives a handle, with TARNIX_OD_FILE_ERROR, so that its
// diagnostics can be asked for. nullptr comes only from a null path or an exception.
TarnixOd *TarnixOd_Open(const char *path) {
  if (!path) return nullptr;
  try {
    auto od = std::make_unique<TarnixOd>();
    // A file with something set aside loads: the handle keeps what it could, as parse does.
    const std::optional<std::string> text = read_file(path, od->diagnostics);
    if (text)
      od->dictionary = Dictionary::parse(*text, path, od->diagnostics);
    else
      od->status = TARNIX_OD_FILE_ERROR;
    finish(*od);
    // Ownership passes to the caller here; until then the unique_ptr frees the handle if parsing
    // or finish throws.
    return od.release();
  } catch (...) {
    return nullptr;
  }
}

TarnixOd *TarnixOd_Parse(const char *text, size_t length, const char *file_name) {
  // A null text of length 0 counts as an empty text; only a null with a length is refused.
  if (!text && length > 0) return nullptr;
  try {
    auto od = std::make_unique<TarnixOd>();
    const std::string_view view = text ? std::string_view(text, length) : std::string_view();
    od->dictionary = Dictionary::parse(view, file_name ? file_name : "(text)", od->diagnostics);
    finish(*od);
    return od.release();
  } catch (...) {
    return nullptr;
  }
}

// A null handle is fine, as delete ignores it.
void TarnixOd_Close(TarnixOd *od) {
  delete od;
}

int TarnixOd_Status(const TarnixOd *od) {
  return od ? od->status : TARNIX_OD_ARGUMENT;
}

size_t TarnixOd_DiagnosticCount(const TarnixOd *od) {
  return od ? od->diagnostics.size() : 0;
}

const char *TarnixOd_Diagnostic(const TarnixOd *od, size_t position, int *is_error, int *line) {
  // On a bad position `is_error` and `line` stay unwritten; either may be null when the caller
  // does not need it.
  if (!od || position >= od->diagnostics.size()) return nullptr;
  const Diagnostic &diagnostic = od->diagnostics[position];
  if (is_error) *is_error = diagnostic.severity == Diagnostic::error ? 1 : 0;
  if (line) *line = diagnostic.line;
  return od->diagnostic_texts[position].c_str();
}

size_t TarnixOd_EntryCount(const TarnixOd *od) {
  return od ? od->dictionary.entries().size() : 0;
}

int TarnixOd_GetEntry(const TarnixOd *od, size_t position, TarnixOdEntry *out) {
  if (!valid_entry(od, position) || !out) return TARNIX_OD_ARGUMENT;
  const Entry &entry = od->dictionary.entries()[position];
  *out = TarnixOdEntry{};
  out->index = entry.index;
  out->subindex = entry.subindex;
  out->object_type = static_cast<uint8_t>(entry.object_type);
  out->data_type = static_cast<uint16_t>(entry.type);
  out->readable = readable(entry.access) ? 1 : 0;
  out->writable = writable(entry.access) ? 1 : 0;
  out->pdo_mapping = entry.pdo_mapping ? 1 : 0;
  out->obj_flags = entry.obj_flags;
  out->line = entry.line;
  // From here on the texts are borrowed from the handle: the caller frees none of them and drops
  // them before TarnixOd_Close.
  out->object_name = entry.object_name.c_str();
  out->name = entry.name.c_str();
  out->type_name = od->type_names[position].c_str();
  // The access names are string literals, so their views end in a NUL.
  out->access = access_name(entry.access).data();
  out->default_value = c_text(entry.default_value);
  out->low_limit = c_text(entry.low_limit);
  out->high_limit = c_text(entry.high_limit);
  out->parameter_value = c_text(entry.parameter_value);
  out->denotation = c_text(entry.denotation);
  return TARNIX_OD_OK;
}

int TarnixOd_FindEntry(TarnixOd *od, const char *name, size_t *position) {
  if (!od || !name || !position) return TARNIX_OD_ARGUMENT;
  return guarded(od, [&]() -> int {
    const std::vector<const Entry *> found = od->dictionary.find_all(name);
    // The position comes from pointer subtraction, so it relies on find_all pointing into the
    // dictionary's own entries.
    if (found.size() == 1) {
      *position = static_cast<std::size_t>(found.front() - od->dictionary.entries().data());
      return TARNIX_OD_OK;
    }
    // Called only for the message of the LookupError it throws; whether the name was missing or
    // ambiguous is read from `found`.
    try {
      od->dictionary.at(name);
    } catch (const LookupError &error) {
      return fail(od, found.empty() ? TARNIX_OD_NOT_FOUND : TARNIX_OD_AMBIGUOUS, error.what());
    }
    return fail(od, TARNIX_OD_NOT_FOUND, "no entry");
  });
}

int TarnixOd_FindIndex(TarnixOd *od, uint16_t index, uint8_t subindex, size_t *position) {
  if (!od || !position) return TARNIX_OD_ARGUMENT;
  od->last_error.clear();
  const Entry *entry = od->dictionary.find(index, subindex);
  if (!entry) return fail(od, TARNIX_OD_NOT_FOUND, "no entry at that index and sub-index");
  *position = static_cast<std::size_t>(entry - od->dictionary.entries().data());
  return TARNIX_OD_OK;
}

int TarnixOd_Encode(TarnixOd *od, size_t position, const char *text, uint8_t node_id,
                    uint8_t *bytes, size_t room, size_t *length) {
  // Null bytes with room 0 ask for the length alone: the answer is TARNIX_OD_ROOM with *length
  // set, or TARNIX_OD_OK if the encoding is empty.
  if (!valid_entry(od, position) || !text || !length || (!bytes && room > 0))
    return TARNIX_OD_ARGUMENT;
  return guarded(od, [&]() -> int {
    const Entry &entry = od->dictionary.entries()[position];
    const std::vector<uint8_t> encoded = entry.encode(parse_value(entry, text, node_id));
    return copy_out(od, encoded.data(), encoded.size(), bytes, room, length, false);
  });
}

int TarnixOd_Decode(TarnixOd *od, size_t position, const uint8_t *bytes, size_t length, char *text,
                    size_t room, size_t *text_length) {
  // Null text with room 0 asks for the length too, but always ends in TARNIX_OD_ROOM, because even
  // an empty text needs one byte for its NUL.
  if (!valid_entry(od, position) || (!bytes && length > 0) || (!text && room > 0) || !text_length)
    return TARNIX_OD_ARGUMENT;
  return guarded(od, [&]() -> int {
    const Entry &entry = od->dictionary.entries()[position];
    const std::span<const uint8_t> view =
        bytes ? std::span(bytes, length) : std::span<const uint8_t>();
    const std::string decoded = format_value(entry, entry.decode(view));
    return copy_out(od, decoded.data(), decoded.size(), text, room, text_length, true);
  });
}

const char *TarnixOd_InfoValue(const TarnixOd *od, const char *section, const char *key) {
  if (!od || !section || !key) return nullptr;
  const Dictionary &dictionary = od->dictionary;
  const auto find = [&](const Keys &keys) -> const char * {
    for (const Key &k : keys) {
      if (equal_ignoring_case(k.name, key)) return k.value.c_str();
    }
    return nullptr;
  };
  if (equal_ignoring_case(section, "FileInfo")) return find(dictionary.file_info().keys);
  if (equal_ignoring_case(section, "DeviceInfo")) return find(dictionary.device_info().keys);
  // The first section of that name settles the search: a key it lacks gives nullptr.
  for (const auto &[name, keys] : dictionary.other_sections()) {
    if (equal_ignoring_case(name, section)) return find(keys);
  }
  return nullptr;
}

// 0 stands for both a null handle and a dictionary without a node ID.
uint8_t TarnixOd_NodeId(const TarnixOd *od) {
  return od ? od->dictionary.commissioning().node_id.value_or(0) : 0;
}

// Never null. The pointer should be used before the next call on the handle that clears or sets
// the error.
const char *TarnixOd_LastError(const TarnixOd *od) {
  return od ? od->last_error.c_str() : "";
}

}  // extern "C"
