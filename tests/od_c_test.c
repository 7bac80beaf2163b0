/* The reader's C header compiles as C99; the test DCF reads through libtarnix-od.so. Usage:
   od_c_test PATH-OF-io_device.dcf */
#include "tarnix_od.h"

#include <stdio.h>
#include <string.h>

static int failures = 0;

static void check(int holds, const char *what) {
  if (!holds) {
    fprintf(stderr, "failed: %s\n", what);
    ++failures;
  }
}

static void check_text(const char *got, const char *expected, const char *what) {
  if (got == NULL || strcmp(got, expected) != 0) {
    fprintf(stderr, "failed: %s: '%s', expected '%s'\n", what, got ? got : "(null)", expected);
    ++failures;
  }
}

static void read_the_dcf(const char *path) {
  TarnixOd *od = TarnixOd_Open(path);
  TarnixOdEntry entry;
  size_t position = 0, length = 0;
  uint8_t bytes[8];
  char text[16];
  check(od != NULL, "open");
  check(TarnixOd_Status(od) == TARNIX_OD_OK, "status OK");
  check(TarnixOd_DiagnosticCount(od) == 0, "no diagnostics");
  check(TarnixOd_EntryCount(od) == 38, "38 entries: 32 and the dummies 0x0002 to 0x0007");
  check(TarnixOd_NodeId(od) == 5, "node ID 5");
  check_text(TarnixOd_InfoValue(od, "deviceinfo", "VENDORNAME"), "Tarnix test devices",
             "VendorName");
  check(TarnixOd_InfoValue(od, "DeviceInfo", "Colour") == NULL, "no such key");

  check(TarnixOd_FindEntry(od, "Producer heartbeat time", &position) == TARNIX_OD_OK, "find");
  check(TarnixOd_GetEntry(od, position, &entry) == TARNIX_OD_OK, "get");
  check(entry.index == 0x1017 && entry.subindex == 0, "index 0x1017:00");
  check(entry.data_type == 0x0006 && entry.object_type == 0x7, "UNSIGNED16 VAR");
  check(entry.readable == 1 && entry.writable == 1 && entry.pdo_mapping == 0, "rw, no PDO");
  check(entry.line == 150, "line 150");
  check_text(entry.name, "Producer heartbeat time", "name");
  check_text(entry.object_name, "Producer heartbeat time", "object name");
  check_text(entry.type_name, "UNSIGNED16", "type name");
  check_text(entry.access, "rw", "access");
  check_text(entry.default_value, "0", "default");
  check_text(entry.parameter_value, "1000", "parameter value");
  check(entry.low_limit == NULL && entry.high_limit == NULL && entry.denotation == NULL,
        "no limits, no denotation");

  check(TarnixOd_Encode(od, position, "1000", 5, bytes, sizeof bytes, &length) == TARNIX_OD_OK,
        "encode");
  check(length == 2 && bytes[0] == 0xE8 && bytes[1] == 0x03, "E8 03");
  check(TarnixOd_Decode(od, position, bytes, 2, text, sizeof text, &length) == TARNIX_OD_OK,
        "decode");
  check_text(text, "0x03E8", "decoded");
  check(length == 6, "decoded length");
  check(TarnixOd_Encode(od, position, "70000", 5, bytes, sizeof bytes, &length) == TARNIX_OD_VALUE,
        "encode out of range");
  check_text(TarnixOd_LastError(od),
             "Producer heartbeat time (0x1017:00, UNSIGNED16): '70000' is out of range 0 to "
             "65535 (0xFFFF)",
             "range error");
  check(
      TarnixOd_Encode(od, position, "1000", 5, bytes, 1, &length) == TARNIX_OD_ROOM && length == 2,
      "encode into too small a buffer");
  check(TarnixOd_Decode(od, position, bytes, 2, text, 6, &length) == TARNIX_OD_ROOM && length == 6,
        "decode into too small a buffer");
  check(TarnixOd_Decode(od, position, bytes, 3, text, sizeof text, &length) == TARNIX_OD_VALUE,
        "decode of 3 bytes");

  check(TarnixOd_FindIndex(od, 0x1800, 1, &position) == TARNIX_OD_OK, "find by index");
  check(TarnixOd_Encode(od, position, "$NODEID+0x180", 5, bytes, sizeof bytes, &length) ==
                TARNIX_OD_OK &&
            length == 4 && bytes[0] == 0x85 && bytes[1] == 0x01,
        "node ID form");
  check(TarnixOd_FindIndex(od, 0x1800, 4, &position) == TARNIX_OD_NOT_FOUND, "no 0x1800:04");
  check(TarnixOd_FindEntry(od, "Highest sub-index supported", &position) == TARNIX_OD_AMBIGUOUS,
        "ambiguous");
  check(TarnixOd_FindEntry(od, "Producer hartbeat time", &position) == TARNIX_OD_NOT_FOUND,
        "unknown");
  check(strstr(TarnixOd_LastError(od), "closest: 'Producer heartbeat time'") != NULL,
        "closest name");
  check(TarnixOd_FindIndex(od, 0x0005, 0, &position) == TARNIX_OD_OK &&
            TarnixOd_GetEntry(od, position, &entry) == TARNIX_OD_OK,
        "the dummy UNSIGNED8");
  check(entry.data_type == 0x0005 && entry.pdo_mapping == 1 && entry.writable == 1 &&
            entry.readable == 0,
        "a dummy maps into PDOs and reads nothing");
  check(TarnixOd_GetEntry(od, 38, &entry) == TARNIX_OD_ARGUMENT, "entry past the last");
  TarnixOd_Close(od);
}

static void report_problems(void) {
  static const char text[] =
      "[DeviceInfo]\nProductName=x\n[1017]\nParameterName=Heartbeat\n"
      "DataType=0x0006\nAccessType=rw\nDefaultValue=70000\n";
  TarnixOd *od = TarnixOd_Parse(text, sizeof text - 1, "bad.eds");
  TarnixOd *missing = TarnixOd_Open("/nonexistent/missing.eds");
  TarnixOdEntry entry;
  int is_error = 0, line = 0;
  check(TarnixOd_Status(od) == TARNIX_OD_SET_ASIDE, "loaded, values set aside");
  check(TARNIX_OD_FILE_ERRORS == TARNIX_OD_SET_ASIDE, "the former name");
  check(TarnixOd_EntryCount(od) == 1, "the entry is kept");
  check(TarnixOd_GetEntry(od, 0, &entry) == TARNIX_OD_OK && entry.default_value == NULL &&
            entry.index == 0x1017 && entry.writable == 1,
        "the entry without its default");
  check(TarnixOd_DiagnosticCount(od) == 2, "two diagnostics");
  check_text(TarnixOd_Diagnostic(od, 0, &is_error, &line),
             "bad.eds: warning: no object lists ([MandatoryObjects], [OptionalObjects], "
             "[ManufacturerObjects]): every object section is read",
             "warning text");
  check(is_error == 0 && line == 0, "a warning for the file");
  check_text(TarnixOd_Diagnostic(od, 1, &is_error, &line),
             "bad.eds:7: error: [1017] DefaultValue=70000: Heartbeat (0x1017:00, UNSIGNED16): "
             "'70000' is out of range 0 to 65535 (0xFFFF): set aside, the entry has no default",
             "diagnostic text");
  check(is_error == 1 && line == 7, "error at line 7");
  check(TarnixOd_Diagnostic(od, 2, NULL, NULL) == NULL, "no third diagnostic");
  check(TarnixOd_Status(missing) == TARNIX_OD_FILE_ERROR, "missing file");
  check_text(TarnixOd_Diagnostic(missing, 0, NULL, NULL),
             "/nonexistent/missing.eds: error: cannot be opened: No such file or directory",
             "missing file diagnostic");
  check(TarnixOd_Open(NULL) == NULL && TarnixOd_Status(NULL) == TARNIX_OD_ARGUMENT, "NULL");
  TarnixOd_Close(od);
  TarnixOd_Close(missing);
  TarnixOd_Close(NULL);
}

/* Forms read with a warning only: the file loads whole, status OK. NodeID=0xFF sets no node:
   $NODEID takes the node given to the encode, and none (0) leaves it unresolved. */
static void read_forms_and_no_device_file(void) {
  static const char dcf[] =
      "[DeviceComissioning]\nNodeID=0xFF\n[DeviceInfo]\nVendorNumber=\n"
      "[1800sub1]\nParameterName=COB-ID\nDataType=0x0007\nAccessType=rw\n"
      "DefaultValue=$NODEID+0x180\nParameterValue=0x280 ; was 0x180\n"
      "[1800]\nParameterName=TPDO\nObjectType=0x9\nSubNumber=1\n";
  static const char binary[] = "[1017]\nDataType=0x0006\n\0\n";
  TarnixOd *od = TarnixOd_Parse(dcf, sizeof dcf - 1, "forms.dcf");
  TarnixOd *refused = TarnixOd_Parse(binary, sizeof binary - 1, "binary.eds");
  TarnixOdEntry entry;
  size_t position = 0, length = 0, k;
  uint8_t bytes[4];
  int is_error = 1, line = 0, errors = 0;
  check(TarnixOd_Status(od) == TARNIX_OD_OK, "forms load whole");
  for (k = 0; k < TarnixOd_DiagnosticCount(od); ++k) {
    TarnixOd_Diagnostic(od, k, &is_error, &line);
    errors += is_error;
  }
  check(errors == 0 && TarnixOd_DiagnosticCount(od) == 4, "four warnings, no error");
  check_text(TarnixOd_Diagnostic(od, 0, NULL, NULL),
             "forms.dcf:2: warning: [DeviceComissioning] NodeID=0xFF: no node ID set; $NODEID "
             "values take the node the file is given for",
             "no node ID set");
  check(TarnixOd_NodeId(od) == 0, "no node ID");
  check(TarnixOd_FindIndex(od, 0x1800, 1, &position) == TARNIX_OD_OK &&
            TarnixOd_GetEntry(od, position, &entry) == TARNIX_OD_OK,
        "the COB-ID");
  check_text(entry.parameter_value, "0x280 ; was 0x180", "the value as written");
  check(TarnixOd_Encode(od, position, entry.default_value, 5, bytes, sizeof bytes, &length) ==
                TARNIX_OD_OK &&
            length == 4 && bytes[0] == 0x85 && bytes[1] == 0x01,
        "$NODEID for node 5");
  check(TarnixOd_Encode(od, position, entry.default_value, 0, bytes, sizeof bytes, &length) ==
            TARNIX_OD_VALUE,
        "$NODEID without a node");
  check(strstr(TarnixOd_LastError(od), "stays unresolved") != NULL, "unresolved");
  check(TarnixOd_Encode(od, position, entry.parameter_value, 0, bytes, sizeof bytes, &length) ==
                TARNIX_OD_OK &&
            bytes[0] == 0x80 && bytes[1] == 0x02,
        "the comment dropped");
  check(TarnixOd_Status(refused) == TARNIX_OD_FILE_ERROR, "a NUL byte: no device file");
  check(TarnixOd_EntryCount(refused) == 0, "nothing read of it");
  check_text(TarnixOd_Diagnostic(refused, 0, &is_error, &line),
             "binary.eds:3: error: a NUL byte: no device file holds it; not read", "why");
  check(is_error == 1 && line == 3, "the NUL's line");
  TarnixOd_Close(od);
  TarnixOd_Close(refused);
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: od_c_test PATH-OF-io_device.dcf\n");
    return 2;
  }
  read_the_dcf(argv[1]);
  report_problems();
  read_forms_and_no_device_file();
  return failures == 0 ? 0 : 1;
}
