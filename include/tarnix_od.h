/**
 * @file tarnix_od.h
 * C interface of the object-dictionary reader (libtarnix-od.so), for C and for other languages
 * through their foreign-function interfaces (Python's ctypes, for one).
 *
 * A handle holds one file read whole: its entries, its diagnostics and the text of the last
 * error. Every string a call returns lives in the handle until TarnixOd_Close.
 *
 * Threads: calls on one handle from one thread at a time (lookups, encodes and decodes set the
 * handle's last error); different handles are independent.
 *
 * Results: calls that can fail return an int, TARNIX_OD_OK (0) on success; on any other result
 * TarnixOd_LastError says what went wrong. No call ever lets an exception out.
 */
#ifndef TARNIX_OD_H
#define TARNIX_OD_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define TARNIX_OD_API __attribute__((visibility("default")))
#else
#define TARNIX_OD_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Result codes. TarnixOd_Status gives one of the first three for a handle:
 * - TARNIX_OD_OK: the file loaded whole; its diagnostics, if any, are warnings (how a form was
 *   read, a list that disagrees with the sections).
 * - TARNIX_OD_SET_ASIDE: the file loaded, but something was set aside (a value, key, line or
 *   section; an entry only when it has no usable data type): the diagnostics with is_error 1
 *   say what, with file and line. Every other entry and value is there.
 * - TARNIX_OD_FILE_ERROR: no device file: it could not be read, is larger than 16 MiB, holds NUL
 *   or control bytes other than tab, CR and LF, or has no object sections. The handle has no
 *   entries; its last diagnostic says why.
 */
enum {
  TARNIX_OD_OK = 0,         /**< success; a file loaded whole */
  TARNIX_OD_FILE_ERROR = 1, /**< no device file: not read (see above) */
  TARNIX_OD_SET_ASIDE = 2,  /**< loaded, values set aside: see the diagnostics with is_error 1 */
  TARNIX_OD_FILE_ERRORS = TARNIX_OD_SET_ASIDE, /**< the former name of TARNIX_OD_SET_ASIDE */
  TARNIX_OD_ARGUMENT = 3,  /**< a NULL pointer, or an entry position past the last */
  TARNIX_OD_NOT_FOUND = 4, /**< no entry has that name or index */
  TARNIX_OD_AMBIGUOUS = 5, /**< more than one entry has that name */
  TARNIX_OD_VALUE = 6,     /**< text or bytes that are no value of the entry, or out of range */
  TARNIX_OD_ROOM = 7,      /**< the output buffer is too small; the length says what is needed */
  TARNIX_OD_NO_MEMORY = 8  /**< memory ran out */
};

/** One handle: a file read. */
typedef struct TarnixOd TarnixOd;

/** An entry's fields; the strings belong to the handle, NULL where the file gives none. */
typedef struct TarnixOdEntry {
  uint16_t index;
  uint8_t subindex;
  uint8_t
      object_type;    /**< 0x2 DOMAIN, 0x5 DEFTYPE, 0x6 DEFSTRUCT, 0x7 VAR, 0x8 ARRAY, 0x9 RECORD */
  uint16_t data_type; /**< the CiA 301 number: 0x0007 UNSIGNED32 */
  uint8_t readable;   /**< 1 when the access allows reading */
  uint8_t writable;   /**< 1 when the access allows writing */
  uint8_t pdo_mapping; /**< 1 when the entry may be mapped into a PDO */
  uint32_t obj_flags;
  int line;                /**< where the entry is defined, 1 for the first line */
  const char *object_name; /**< the object's ParameterName */
  const char *name;        /**< the entry's ParameterName; a VAR's is the object's */
  const char *type_name;   /**< "UNSIGNED32"; "0x0040" for a number that is no basic type */
  const char *access;      /**< "ro", "wo", "rw", "rwr", "rww" or "const" */
  const char *default_value, *low_limit, *high_limit; /**< as written in the file */
  const char *parameter_value, *denotation;           /**< a DCF's, as written */
} TarnixOdEntry;

/**
 * Reads an EDS or DCF file.
 * @param[in] path the file's path; not NULL.
 * @return a handle, to be closed with TarnixOd_Close whatever TarnixOd_Status says; NULL only
 *         when path is NULL or memory ran out.
 */
TARNIX_OD_API TarnixOd *TarnixOd_Open(const char *path);

/**
 * Reads file text from memory.
 * @param[in] text the file's bytes, length of them; may hold NUL bytes; NULL only with length 0.
 * @param[in] file_name the name diagnostics give; NULL for "(text)".
 * @return a handle as TarnixOd_Open gives.
 */
TARNIX_OD_API TarnixOd *TarnixOd_Parse(const char *text, size_t length, const char *file_name);

/** Frees a handle and every string it returned; NULL is allowed. */
TARNIX_OD_API void TarnixOd_Close(TarnixOd *od);

/** @return TARNIX_OD_OK (loaded whole), TARNIX_OD_SET_ASIDE (loaded, values set aside),
 * TARNIX_OD_FILE_ERROR (no device file), or TARNIX_OD_ARGUMENT for NULL. */
TARNIX_OD_API int TarnixOd_Status(const TarnixOd *od);

/** @return the number of diagnostics (warnings and errors); 0 for NULL. */
TARNIX_OD_API size_t TarnixOd_DiagnosticCount(const TarnixOd *od);

/**
 * One diagnostic as "file:line: error: message" or "file:line: warning: message".
 * @param[out] is_error 1 for an error (something was set aside, which the file's author must
 *             fix, or the file is no device file), 0 for a warning (read on, nothing lost);
 *             may be NULL.
 * @param[out] line its line, 0 for the file as a whole; may be NULL.
 * @return the text, or NULL when position is past the last.
 */
TARNIX_OD_API const char *TarnixOd_Diagnostic(const TarnixOd *od, size_t position, int *is_error,
                                              int *line);

/** @return the number of entries, in index and sub-index order; 0 for NULL. */
TARNIX_OD_API size_t TarnixOd_EntryCount(const TarnixOd *od);

/**
 * Fills the fields of the entry at a position (0 to TarnixOd_EntryCount - 1).
 * @param[out] entry the fields; not NULL.
 * @return TARNIX_OD_OK, TARNIX_OD_ARGUMENT.
 */
TARNIX_OD_API int TarnixOd_GetEntry(const TarnixOd *od, size_t position, TarnixOdEntry *entry);

/**
 * Finds an entry by name: "Producer heartbeat time" or "Identity object.Vendor-ID", any case.
 * @param[out] position the entry's position; not NULL.
 * @return TARNIX_OD_OK, TARNIX_OD_NOT_FOUND (the last error names the closest names),
 *         TARNIX_OD_AMBIGUOUS (the last error names the candidates), TARNIX_OD_ARGUMENT.
 */
TARNIX_OD_API int TarnixOd_FindEntry(TarnixOd *od, const char *name, size_t *position);

/**
 * Finds an entry by index and sub-index.
 * @param[out] position the entry's position; not NULL.
 * @return TARNIX_OD_OK, TARNIX_OD_NOT_FOUND, TARNIX_OD_ARGUMENT.
 */
TARNIX_OD_API int TarnixOd_FindIndex(TarnixOd *od, uint16_t index, uint8_t subindex,
                                     size_t *position);

/**
 * The bytes of a value given as text ("1000", "0x3E8", "$NODEID+0x180", "text"), least
 * significant first, checked against the entry's type and limits.
 * @param[in] text the value; not NULL.
 * @param[in] node_id the node that $NODEID stands for; 0 for none, and a $NODEID form then is
 *            TARNIX_OD_VALUE, the last error saying that it stays unresolved.
 * @param[out] bytes room bytes; may be NULL when room is 0.
 * @param[out] length the number of bytes of the value, also on TARNIX_OD_ROOM; not NULL.
 * @return TARNIX_OD_OK, TARNIX_OD_VALUE, TARNIX_OD_ROOM, TARNIX_OD_ARGUMENT, TARNIX_OD_NO_MEMORY.
 */
TARNIX_OD_API int TarnixOd_Encode(TarnixOd *od, size_t position, const char *text, uint8_t node_id,
                                  uint8_t *bytes, size_t room, size_t *length);

/**
 * The text of a value given as bytes ("0x03E8" for an UNSIGNED16 of E8 03), as a DCF writes it;
 * fixed-size types need exactly their size.
 * @param[in] bytes length bytes; may be NULL when length is 0.
 * @param[out] text room bytes, the text and a NUL written when it fits; may be NULL when room is 0.
 * @param[out] text_length the text's length without the NUL, also on TARNIX_OD_ROOM; not NULL.
 * @return TARNIX_OD_OK, TARNIX_OD_VALUE, TARNIX_OD_ROOM, TARNIX_OD_ARGUMENT, TARNIX_OD_NO_MEMORY.
 */
TARNIX_OD_API int TarnixOd_Decode(TarnixOd *od, size_t position, const uint8_t *bytes,
                                  size_t length, char *text, size_t room, size_t *text_length);

/**
 * A key of [FileInfo], [DeviceInfo] or another section the reader keeps as written
 * (TarnixOd_InfoValue(od, "DeviceInfo", "VendorNumber")); names in any case.
 * @return the value, or NULL when there is no such section or key.
 */
TARNIX_OD_API const char *TarnixOd_InfoValue(const TarnixOd *od, const char *section,
                                             const char *key);

/** @return the node ID of a DCF's [DeviceComissioning], 0 when it gives none (also for NodeID=0
 * or 0xFF, "no node ID set"): $NODEID values then take the node_id given to TarnixOd_Encode, and
 * node_id 0 leaves them unresolved (TARNIX_OD_VALUE). */
TARNIX_OD_API uint8_t TarnixOd_NodeId(const TarnixOd *od);

/** @return the text of the last failure on this handle; "" when none; never NULL. */
TARNIX_OD_API const char *TarnixOd_LastError(const TarnixOd *od);

#ifdef __cplusplus
}
#endif

#endif /* TARNIX_OD_H */
