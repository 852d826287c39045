/* The options directory of a C test program: the library reads its files
 * under the fixed "/usr/share/ovra-php-opts/" and offers no way to move it,
 * so a program runs the way a packager's test would: in a private mount
 * namespace (root only), /usr/share is covered by an overlay whose writable
 * layer is scratch space, and each options directory is bind-mounted over
 * /usr/share/ovra-php-opts. Nothing is written to the real /usr/share.
 * Included by one file of each program; the program fills `scratch` first.
 * REQUIRES: _GNU_SOURCE, <errno.h>, <sched.h>, <stdio.h>, <sys/mount.h> and
 * <sys/stat.h> before this header. */
#ifndef OVRA_TEST_OPTIONS_MOUNT_H
#define OVRA_TEST_OPTIONS_MOUNT_H

#define OPTIONS_DIR "/usr/share/ovra-php-opts"

/* Scratch directory of this run: the overlay's writable layer lives there. */
static char scratch[512];

/* Makes `dir` appear as the options directory, in this process's own mount
 * namespace (made on the first call). Returns 1, or 0 with a message. */
static int use_options_dir(const char* dir) {
  static int ready;
  if (!ready) {
    char upper[600];
    char work[600];
    char opts[1300];
    snprintf(upper, sizeof upper, "%s/overlay-upper", scratch);
    snprintf(work, sizeof work, "%s/overlay-work", scratch);
    snprintf(opts, sizeof opts, "lowerdir=/usr/share,upperdir=%s,workdir=%s", upper, work);
    if (mkdir(upper, 0755) != 0 || mkdir(work, 0755) != 0 || unshare(CLONE_NEWNS) != 0 ||
        mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0 ||
        mount("overlay", "/usr/share", "overlay", 0, opts) != 0) {
      perror("private options directory");
      return 0;
    }
    if (mkdir(OPTIONS_DIR, 0755) != 0 && errno != EEXIST) {
      perror("mkdir " OPTIONS_DIR);
      return 0;
    }
    ready = 1;
  } else {
    umount2(OPTIONS_DIR, MNT_DETACH);
  }
  if (mount(dir, OPTIONS_DIR, NULL, MS_BIND, NULL) != 0) {
    perror("bind mount");
    return 0;
  }
  return 1;
}

/* Undoes use_options_dir() before the scratch directory is removed. */
static void drop_options_dir(void) {
  umount2(OPTIONS_DIR, MNT_DETACH);
  umount2("/usr/share", MNT_DETACH);
}

#endif /* OVRA_TEST_OPTIONS_MOUNT_H */
