/* Writes down every host name a process looks up (getaddrinfo and the
 * gethostbyname family), one a line, in the file $PLEXA_TEST_LOOKUPS, then
 * looks it up as asked. Preloaded (LD_PRELOAD) into a program, it is
 * preloaded into every process the program starts with its environment, so a
 * test sees each name the whole tree asked for, without a network and
 * without a resolver of its own. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { longest_name = 1024 };

static void note(const char* name) {
  const char* path = getenv("PLEXA_TEST_LOOKUPS");
  if (name == NULL || path == NULL) return;
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  /* One write a line: the lines of processes writing at once never mix. */
  char line[longest_name + 1];
  const size_t length = strnlen(name, longest_name);
  memcpy(line, name, length);
  line[length] = '\n';
  (void)!write(fd, line, length + 1);
  close(fd);
}

/* The next definition of `symbol` after this library's. */
static void* next(const char* symbol) { return dlsym(RTLD_NEXT, symbol); }

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** found) {
  int (*real)(const char*, const char*, const struct addrinfo*, struct addrinfo**) = next("getaddrinfo");
  note(node);
  return real(node, service, hints, found);
}

struct hostent* gethostbyname(const char* name) {
  struct hostent* (*real)(const char*) = next("gethostbyname");
  note(name);
  return real(name);
}

struct hostent* gethostbyname2(const char* name, int family) {
  struct hostent* (*real)(const char*, int) = next("gethostbyname2");
  note(name);
  return real(name, family);
}

int gethostbyname_r(const char* name, struct hostent* entry, char* buffer, size_t size, struct hostent** found,
                    int* error) {
  int (*real)(const char*, struct hostent*, char*, size_t, struct hostent**, int*) = next("gethostbyname_r");
  note(name);
  return real(name, entry, buffer, size, found, error);
}

int gethostbyname2_r(const char* name, int family, struct hostent* entry, char* buffer, size_t size,
                     struct hostent** found, int* error) {
  int (*real)(const char*, int, struct hostent*, char*, size_t, struct hostent**, int*) = next("gethostbyname2_r");
  note(name);
  return real(name, family, entry, buffer, size, found, error);
}
