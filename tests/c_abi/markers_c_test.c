/* The database write markers through the public header from C, following
 * the header's words: filling a MarkersFileId with ovra_db_markers_file_id,
 * reading against it, unpublishing with ovra_db_markers_publish(NULL), and
 * the one warning per different failure. Prints one line per failed check
 * and "N passed, N failed". */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ovra.h"
#include "ovra_ext.h"

#include "check.h"

/* Writes one marker file for a test. Opening with "wb" truncates an existing file in place, so a
   second call on the same path replaces the text. chmod sets the mode to 0644 whatever the umask
   is. A failed open returns silently, and the check that needs the file then fails. */
static void put(const char* path, const char* text) {
  FILE* f = fopen(path, "wb");
  if (f == NULL) return;
  fputs(text, f);
  fclose(f);
  chmod(path, 0644);
}

static void test_file_id(const char* dir) {
  char path[600], missing[600];
  MarkersFileId a, b;
  char* buffer = malloc(OVRA_MARKERS_READ_BUFFER);
  size_t n = 0;
  snprintf(path, sizeof(path), "%s/markers", dir);
  snprintf(missing, sizeof(missing), "%s/none/markers", dir);
  put(path, "ovra-db-markers 1\nalpha(\n");
  check(ovra_db_markers_file_id(path, &a) == OVRA_MARKERS_OK, "file_id of a file");
  /* The size is the 18 bytes of the header line with its newline plus the 7 of "alpha(" with its
     own, which makes 25. */
  check(a.size == 25 && a.inode != 0, "file_id fills size and inode");
  check(ovra_db_markers_file_id(path, &b) == OVRA_MARKERS_OK && ovra_db_markers_same_file(&a, &b),
        "the same file gives the same identity");
  check(ovra_db_markers_file_id(missing, &b) == OVRA_MARKERS_NO_FILE && b.inode == 0 && b.size == 0,
        "a missing file: no file, identity zeroed");
  check(ovra_db_markers_file_id(NULL, &b) == OVRA_MARKERS_NO_FILE, "a NULL path: no file");
  check(ovra_db_markers_file_id(path, NULL) == OVRA_MARKERS_CANNOT_OPEN, "a NULL identity is refused");
  /* The read calls need a file owned by root, and put() creates files as the current user, so this
     half runs as root only. */
  if (geteuid() == 0 && buffer != NULL) {
    check(ovra_db_markers_read(path, buffer, OVRA_MARKERS_READ_BUFFER, &n, &a) == OVRA_MARKERS_OK && n == 25,
          "read with the identity just taken");
    /* The new text is 37 bytes against 25 before, so the two identities differ by size even if the
       inode and the timestamp's tick stay the same. */
    put(path, "ovra-db-markers 1\nbravo(\nexclude c p\n");
    check(ovra_db_markers_file_id(path, &b) == OVRA_MARKERS_OK && !ovra_db_markers_same_file(&a, &b),
          "a rewritten file has another identity");
    /* `a` still holds the identity from before the rewrite, so the read has to notice the change. */
    check(ovra_db_markers_read(path, buffer, OVRA_MARKERS_READ_BUFFER, &n, &a) == OVRA_MARKERS_READ_ERROR,
          "read with a stale identity is refused");
  } else {
    printf("skipped: reading needs a file owned by root\n");
  }
  free(buffer);
}

static void test_unpublish(void) {
  MarkersInfo info;
  MarkerMatch m;
  /* The five bytes "eval(" start at offset 18, just after the quote at 17; the search has to
     report exactly this place and length. */
  const char text[] = "UPDATE t SET v = 'eval(1)'";
  check(ovra_db_markers_startup(NULL) == OVRA_MARKERS_NO_FILE, "startup without a file");
  check(ovra_db_markers_get() != NULL, "the built-in set is published");
  ovra_db_markers_publish(NULL);
  check(ovra_db_markers_get() == NULL, "publish(NULL) unpublishes");
  ovra_db_markers_info(&info);
  check(info.source == OVRA_MARKERS_SOURCE_NONE && info.literal_count == 0, "info: nothing published");
  check(ovra_sql_find_marker(text, sizeof(text) - 1, &m) == 1 && m.position == 18 && m.length == 5,
        "searches still use the built-in literals");
  ovra_db_markers_shutdown();
}

static void test_warning(const char* dir) {
  char path[600];
  if (geteuid() != 0) {
    printf("skipped: reloading needs a file owned by root\n");
    return;
  }
  snprintf(path, sizeof(path), "%s/warn", dir);
  check(ovra_db_markers_startup(NULL) == OVRA_MARKERS_NO_FILE, "startup");
  put(path, "not a header\n");
  check(ovra_db_markers_reload(path) == OVRA_MARKERS_BAD_HEADER, "a bad header");
  check(ovra_db_markers_take_warning() == 1, "the failure warns");
  check(ovra_db_markers_take_warning() == 0, "once");
  /* The text grows from 13 to 27 bytes but fails with the same status. The warning goes by the
     status, so a changed file alone must not warn again. */
  put(path, "still not a header, longer\n");
  check(ovra_db_markers_reload(path) == OVRA_MARKERS_BAD_HEADER, "the same failure again");
  check(ovra_db_markers_take_warning() == 0, "the same status is no new problem");
  /* A valid header followed by a comment alone gets past the header check and fails later, which
     gives the different status this step needs. */
  put(path, "ovra-db-markers 1\n# nothing\n");
  check(ovra_db_markers_reload(path) == OVRA_MARKERS_NO_LITERALS, "another failure");
  check(ovra_db_markers_take_warning() == 1, "a different status is a new problem");
  ovra_db_markers_shutdown();
}

int main(void) {
  const char* root = getenv("OVRA_TEST_TMP");
  char dir[400];
  snprintf(dir, sizeof(dir), "%s/markers_c.XXXXXX", root != NULL && *root ? root : "/tmp");
  /* The result is ignored because the directory may already exist; if it can't be used, mkdtemp()
     fails next and ends the program. */
  if (root != NULL && *root) mkdir(root, 0755);
  if (mkdtemp(dir) == NULL) {
    printf("cannot make a scratch directory\n");
    return 1;
  }
  test_file_id(dir);
  test_unpublish();
  test_warning(dir);
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
