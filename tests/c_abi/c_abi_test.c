/* Calls the runtime library through its public header from C, the way the
 * PHP extension does: request identity, the whitelist reader and a few
 * helpers. Prints one line per failed check and "N passed, N failed". */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ovra.h"

static int passed;
static int failed;

static void check(int ok, const char* what) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    printf("FAILED: %s\n", what);
  }
}

static void check_str(const char* got, const char* want, const char* what) {
  int ok = got != NULL && strcmp(got, want) == 0;
  if (!ok) printf("  got \"%s\", want \"%s\"\n", got ? got : "(null)", want);
  check(ok, what);
}

/* Reads a whole file into a malloc()ed, NUL-terminated text. */
static char* slurp(const char* path) {
  FILE* f = fopen(path, "rb");
  char* text;
  long n;
  if (f == NULL) return NULL;
  fseek(f, 0, SEEK_END);
  n = ftell(f);
  fseek(f, 0, SEEK_SET);
  text = malloc((size_t)n + 1);
  if (text != NULL) text[fread(text, 1, (size_t)n, f)] = '\0';
  fclose(f);
  return text;
}

static void test_identity(void) {
  char* id;
  setenv("APPLICATION_ID", "site-01", 1);
  id = ovra_read_application_id();
  check_str(id, "site-01", "APPLICATION_ID is read");
  free(id);
  setenv("APPLICATION_ID", "bad value", 1);
  id = ovra_read_application_id();
  check_str(id, "-1", "an APPLICATION_ID with a space gives -1");
  free(id);

  ovra_set_tenant("t1");
  check_str(ovra_get_cur_tenant(), "t1", "tenant is set");
  ovra_set_cur_php_fname("/srv/a.php(12) : eval()'d code", NULL, 0);
  check_str(ovra_get_cur_php_fname(), "/srv/a.php", "script name is normalised");
  check_str(ovra_get_cur_php_fname_prefixed(), "/t1/srv/a.php", "prefixed script name");
  check(ovra_isset_cur_php_fname() != 0, "a script is set");
  ovra_set_cur_php_fname(NULL, NULL, 0);
  check(ovra_isset_cur_php_fname() == 0, "NULL clears the script");
  ovra_set_tenant("-1");
  check_str(ovra_get_cur_tenant(), "", "tenant -1 empties the tenant");
}

static void test_whitelist(const char* dir) {
  /* Version 4: "/a.php" with ids 7 and 9 (ids at offset 14), "/b.php" with
   * count 0, then the default list with id 1 (ids at offset 36). */
  static const unsigned char file[] = {
      4, 0, 0, 0,
      7, 0, '/', 'a', '.', 'p', 'h', 'p', 0, 2, 7, 0, 0, 0, 9, 0, 0, 0,
      7, 0, '/', 'b', '.', 'p', 'h', 'p', 0, 0,
      1, 0, 0, 1, 1, 0, 0, 0};
  char wl_path[600];
  char out_path[600];
  char want[1024];
  char* text;
  const char* mark;
  void* ids = NULL;
  FILE* f;
  int fd;
  /* 8-byte aligned and zero-filled: an empty StrMap. */
  unsigned long long map[OVRA_STRMAP_SIZE / 8] = {0};

  snprintf(wl_path, sizeof wl_path, "%s/wl", dir);
  snprintf(out_path, sizeof out_path, "%s/out.yaml", dir);
  f = fopen(wl_path, "wb");
  if (f == NULL) {
    check(0, "whitelist file written");
    return;
  }
  fwrite(file, 1, sizeof file, f);
  fclose(f);

  fd = open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ovra_read_whitelist_from_file2((StrMap*)map, wl_path, fd);
  close(fd);
  text = slurp(out_path);
  /* The addresses printed are those of the ids in the library's file buffer:
   * take the first one from the output, the second is 22 bytes behind it. */
  mark = text ? strstr(text, "warning [") : NULL;
  check(mark != NULL && sscanf(mark, "warning [%p]", &ids) == 1,
        "unaligned version 4 ids are reported with their address");
  if (ids != NULL) {
    snprintf(want, sizeof want,
             "---\n# API_VER: 4\n\"/a.php\":\n# rules bad padding warning [%p]\n- 7\n- 9\n"
             "\"/b.php\": []\n\"\":\n# rules padding ok [%p]\n- 1\n...\n",
             ids, (void*)((char*)ids + 22));
    check_str(text, want, "YAML output of a version 4 file");
  }
  free(text);

  ovra_set_cur_php_fname("/a.php", (StrMap*)map, 0);
  check(ovra_isset_cur_php_fname() != 0, "script set with an explicit whitelist map");
  ovra_free_rules_whitelist((StrMap*)map);
  check(map[0] == 0 && map[1] == 0 && map[2] == 0 && map[3] == 0,
        "ovra_free_rules_whitelist zeroes the map");
  ovra_free_wl_buffer();
  ovra_set_cur_php_fname(NULL, NULL, 0);
}

static void test_paths_and_helpers(void) {
  char buf[4096];
  char sha[65];
  check_str(ovra_whitelist_path(buf, sizeof buf, "t1"),
            "/usr/share/ovra-php-opts/applications/t1_rules_whitelist", "tenant whitelist path");
  check_str(ovra_whitelist_path(buf, sizeof buf, NULL), "/usr/share/ovra-php-opts/rules_whitelist",
            "global whitelist path");
  check_str(ovra_whitelist_path(buf, 10, "t1"), "/usr/share/ovra-php-opts/rules_whitelist",
            "a path that does not fit gives the global path");
  ovra_get_sha256("abc", sha);
  check_str(sha, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
            "SHA-256 of abc");
  check_str(ovra_version(), OVRA_VERSION_STRING, "library version matches the header");
}

int main(void) {
  const char* base = getenv("OVRA_TEST_TMP");
  char dir[512];
  char cmd[600];
  if (base == NULL || *base == '\0') base = "/tmp";
  mkdir(base, 0700);
  snprintf(dir, sizeof dir, "%s/c_abi.XXXXXX", base);
  if (mkdtemp(dir) == NULL) {
    perror("mkdtemp");
    return 1;
  }
  test_identity();
  test_whitelist(dir);
  test_paths_and_helpers();
  snprintf(cmd, sizeof cmd, "rm -rf '%s'", dir);
  if (system(cmd) != 0) printf("could not remove %s\n", dir);
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
