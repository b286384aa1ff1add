/* A reader driver (IFD handler) for pcscd in the PC/SC bench: a reader that serves the card emulator
 * (tests/emulator/vcard.py) over the same TCP frames as the virtual reader, and that can have a PIN
 * pad whose keys come from a file the test writes.
 *
 * reader.conf entry, one per reader (each its own port):
 *     FRIENDLYNAME "Vorn Pinpad"
 *     DEVICENAME   /dev/null:35971:pinpad:/run/pcscd/keys-35971:1500
 *     LIBPATH      /path/to/libvorn-pinpad-ifd.so
 *     CHANNELID    35971
 *   that is /dev/null:PORT:MODE[:KEYS[:TIMEOUT]] (pcscd wants an existing file before the first
 *   colon, and takes no blanks, commas or equal signs in the value):
 *   PORT     the card emulator connects to 127.0.0.1:PORT (a connection is a card in the reader)
 *   MODE     "pinpad": the reader announces FEATURE_VERIFY_PIN_DIRECT; "plain": its feature list
 *            is empty
 *   KEYS     the keypad file (pinpad); TIMEOUT: milliseconds the keypad waits for it when the
 *            structure's bTimerOut is 0 (default 2000)
 *
 * Card frames: a 2-byte big-endian length and a body; a 1-byte body from the reader is a control
 * (0 power off, 1 power on, 2 reset, 4 send the ATR), anything longer a command APDU to answer.
 *
 * PIN entry (the control code VORN_VERIFY_PIN_DIRECT with a PIN_VERIFY_STRUCTURE): the keypad waits
 * for the keys file, reads it and deletes it. Its first word is
 *     DIGITS    the keys typed, then the validation key: the digits replace the placeholder bytes of
 *               the structure's command (ASCII, binary or BCD as bmFormatString says, left-justified)
 *               and the command goes to the card, whose status word is the answer
 *     cancel    the cancel key: answer 64 01, nothing goes to the card
 *     timeout   no key until the time-out passes: answer 64 00 (so does a keys file that never comes)
 * A PIN shorter or longer than wPINMaxExtraDigit allows, or one that does not fit the placeholder
 * bytes, answers 64 03 and nothing goes to the card. The structure received is written, in hex, to
 * the keys file's name + ".seen".
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <PCSC/ifdhandler.h>
#include <PCSC/reader.h>

#define VORN_MAX_READERS 16
#define VORN_GET_FEATURE_REQUEST 0x42000D48UL /* SCARD_CTL_CODE(3400) */
#define VORN_VERIFY_PIN_DIRECT 0x42000DACUL   /* SCARD_CTL_CODE(3500): this reader's own choice */
#define VORN_FEATURE_VERIFY_PIN_DIRECT 0x06

struct reader {
  int used;
  int listen_fd;
  int card_fd;
  int port;
  int pinpad;
  int timeout_ms;
  char keys[256];
  unsigned char atr[MAX_ATR_SIZE];
  DWORD atr_length;
  pthread_mutex_t lock;
};

static struct reader readers[VORN_MAX_READERS];

static struct reader *reader_of(DWORD lun) {
  DWORD index = (lun >> 16) & 0xFFFF;
  if (index >= VORN_MAX_READERS || !readers[index].used) return NULL;
  return &readers[index];
}

/* ---- card frames */

static int send_all(int fd, const unsigned char *data, size_t length) {
  while (length > 0) {
    ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    data += n;
    length -= (size_t)n;
  }
  return 0;
}

static int recv_all(int fd, unsigned char *data, size_t length) {
  while (length > 0) {
    ssize_t n = recv(fd, data, length, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    data += n;
    length -= (size_t)n;
  }
  return 0;
}

static void drop_card(struct reader *r) {
  if (r->card_fd >= 0) close(r->card_fd);
  r->card_fd = -1;
  r->atr_length = 0;
}

static int send_frame(struct reader *r, const unsigned char *body, size_t length) {
  unsigned char header[2] = {(unsigned char)(length >> 8), (unsigned char)length};
  if (r->card_fd < 0 || length > 0xFFFF || send_all(r->card_fd, header, 2) != 0 ||
      send_all(r->card_fd, body, length) != 0) {
    drop_card(r);
    return -1;
  }
  return 0;
}

/* Receives one frame into out (capacity bytes); its length, or -1 (the card is then gone). */
static long recv_frame(struct reader *r, unsigned char *out, size_t capacity) {
  unsigned char header[2];
  if (r->card_fd < 0 || recv_all(r->card_fd, header, 2) != 0) {
    drop_card(r);
    return -1;
  }
  size_t length = ((size_t)header[0] << 8) | header[1];
  if (length > capacity || recv_all(r->card_fd, out, length) != 0) {
    drop_card(r); /* an answer that does not fit ends the connection: the frames are out of step */
    return -1;
  }
  return (long)length;
}

static long exchange(struct reader *r, const unsigned char *command, size_t length, unsigned char *answer,
                     size_t capacity) {
  if (send_frame(r, command, length) != 0) return -1;
  return recv_frame(r, answer, capacity);
}

/* ---- channel */

/* DEVICENAME /dev/null:PORT:MODE[:KEYS[:TIMEOUT]] (pcscd wants a file before the first colon). */
static int parse_device(struct reader *r, const char *device) {
  const char *options = strchr(device, ':');
  if (!options) return -1;
  char copy[512];
  snprintf(copy, sizeof copy, "%s", options + 1);
  char *save = NULL;
  const char *port = strtok_r(copy, ":", &save);
  const char *mode = strtok_r(NULL, ":", &save);
  const char *keys = strtok_r(NULL, ":", &save);
  const char *timeout = strtok_r(NULL, ":", &save);
  if (!port || !mode) return -1;
  r->port = atoi(port);
  if (strcmp(mode, "pinpad") == 0) r->pinpad = 1;
  else if (strcmp(mode, "plain") != 0) return -1;
  if (keys) snprintf(r->keys, sizeof r->keys, "%s", keys);
  if (timeout) r->timeout_ms = atoi(timeout);
  if (r->pinpad && !keys) return -1;
  return r->port > 0 && r->port < 65536 ? 0 : -1;
}

static RESPONSECODE open_reader(DWORD lun, const char *device, int port) {
  DWORD index = (lun >> 16) & 0xFFFF;
  if (index >= VORN_MAX_READERS || readers[index].used) return IFD_COMMUNICATION_ERROR;
  struct reader *r = &readers[index];
  memset(r, 0, sizeof *r);
  r->listen_fd = r->card_fd = -1;
  r->timeout_ms = 2000;
  r->port = port;
  if (device && parse_device(r, device) != 0) return IFD_COMMUNICATION_ERROR;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return IFD_COMMUNICATION_ERROR;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)r->port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, (struct sockaddr *)&address, sizeof address) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return IFD_COMMUNICATION_ERROR;
  }
  r->listen_fd = fd;
  pthread_mutex_init(&r->lock, NULL);
  r->used = 1;
  return IFD_SUCCESS;
}

RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName) { return open_reader(Lun, DeviceName, 0); }

RESPONSECODE IFDHCreateChannel(DWORD Lun, DWORD Channel) { return open_reader(Lun, NULL, (int)Channel); }

RESPONSECODE IFDHCloseChannel(DWORD Lun) {
  struct reader *r = reader_of(Lun);
  if (!r) return IFD_COMMUNICATION_ERROR;
  pthread_mutex_lock(&r->lock);
  drop_card(r);
  close(r->listen_fd);
  r->listen_fd = -1;
  r->used = 0;
  pthread_mutex_unlock(&r->lock);
  pthread_mutex_destroy(&r->lock);
  return IFD_SUCCESS;
}

/* ---- card presence and power */

static void accept_card(struct reader *r) {
  int fd = accept4(r->listen_fd, NULL, NULL, SOCK_CLOEXEC);
  if (fd < 0) return;
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  struct timeval limit = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  r->card_fd = fd;
}

/* The card side speaks only when asked: anything readable between exchanges is its departure. */
static int card_still_there(struct reader *r) {
  struct pollfd p = {r->card_fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return 1;
  unsigned char byte;
  ssize_t n = recv(r->card_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) return 1;
  drop_card(r);
  return 0;
}

RESPONSECODE IFDHICCPresence(DWORD Lun) {
  struct reader *r = reader_of(Lun);
  if (!r) return IFD_COMMUNICATION_ERROR;
  pthread_mutex_lock(&r->lock);
  if (r->card_fd < 0) accept_card(r);
  int present = r->card_fd >= 0 && card_still_there(r);
  pthread_mutex_unlock(&r->lock);
  return present ? IFD_ICC_PRESENT : IFD_ICC_NOT_PRESENT;
}

RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength) {
  struct reader *r = reader_of(Lun);
  if (!r) return IFD_COMMUNICATION_ERROR;
  RESPONSECODE rc = IFD_SUCCESS;
  pthread_mutex_lock(&r->lock);
  if (r->card_fd < 0) {
    rc = IFD_ICC_NOT_PRESENT;
  } else if (Action == IFD_POWER_DOWN) {
    unsigned char off = 0;
    r->atr_length = 0;
    if (send_frame(r, &off, 1) != 0) rc = IFD_ICC_NOT_PRESENT;
  } else if (Action == IFD_POWER_UP || Action == IFD_RESET) {
    unsigned char power = Action == IFD_RESET ? 2 : 1, fetch = 4;
    long n = -1;
    if (send_frame(r, &power, 1) == 0 && send_frame(r, &fetch, 1) == 0)
      n = recv_frame(r, r->atr, sizeof r->atr);
    if (n <= 0) {
      r->atr_length = 0;
      rc = IFD_ERROR_POWER_ACTION;
    } else {
      r->atr_length = (DWORD)n;
    }
  } else {
    rc = IFD_NOT_SUPPORTED;
  }
  if (AtrLength) {
    DWORD length = rc == IFD_SUCCESS ? r->atr_length : 0;
    if (Atr && length > 0) memcpy(Atr, r->atr, length);
    *AtrLength = length;
  }
  pthread_mutex_unlock(&r->lock);
  return rc;
}

/* ---- capabilities and protocol */

RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value) {
  struct reader *r = reader_of(Lun);
  if (!r || !Length) return IFD_COMMUNICATION_ERROR;
  switch (Tag) {
    case TAG_IFD_ATR:
    case SCARD_ATTR_ATR_STRING: {
      pthread_mutex_lock(&r->lock);
      DWORD length = r->atr_length;
      RESPONSECODE rc = IFD_SUCCESS;
      if (*Length < length) rc = IFD_ERROR_INSUFFICIENT_BUFFER;
      else if (Value) memcpy(Value, r->atr, length);
      *Length = length;
      pthread_mutex_unlock(&r->lock);
      return rc;
    }
    case TAG_IFD_SIMULTANEOUS_ACCESS:
    case TAG_IFD_THREAD_SAFE:
    case TAG_IFD_SLOTS_NUMBER:
    case TAG_IFD_SLOT_THREAD_SAFE:
      if (*Length < 1 || !Value) return IFD_ERROR_INSUFFICIENT_BUFFER;
      Value[0] = Tag == TAG_IFD_SIMULTANEOUS_ACCESS ? VORN_MAX_READERS
                 : Tag == TAG_IFD_SLOT_THREAD_SAFE  ? 0
                                                    : 1; /* readers apart; one slot each */
      *Length = 1;
      return IFD_SUCCESS;
    default:
      return IFD_ERROR_TAG;
  }
}

RESPONSECODE IFDHSetCapabilities(DWORD Lun, DWORD Tag, DWORD Length, PUCHAR Value) {
  (void)Lun, (void)Tag, (void)Length, (void)Value;
  return IFD_NOT_SUPPORTED;
}

RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR Flags, UCHAR PTS1, UCHAR PTS2,
                                       UCHAR PTS3) {
  (void)Flags, (void)PTS1, (void)PTS2, (void)PTS3;
  if (!reader_of(Lun)) return IFD_COMMUNICATION_ERROR;
  return Protocol == SCARD_PROTOCOL_T0 || Protocol == SCARD_PROTOCOL_T1 ? IFD_SUCCESS : IFD_PROTOCOL_NOT_SUPPORTED;
}

/* ---- APDUs */

RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer, DWORD TxLength,
                               PUCHAR RxBuffer, PDWORD RxLength, PSCARD_IO_HEADER RecvPci) {
  (void)SendPci;
  struct reader *r = reader_of(Lun);
  if (!r || !RxLength) return IFD_COMMUNICATION_ERROR;
  pthread_mutex_lock(&r->lock);
  long n = r->card_fd < 0 ? -1 : exchange(r, TxBuffer, TxLength, RxBuffer, *RxLength);
  RESPONSECODE rc = IFD_SUCCESS;
  if (n < 0) {
    *RxLength = 0;
    rc = r->card_fd < 0 ? IFD_ICC_NOT_PRESENT : IFD_COMMUNICATION_ERROR;
  } else {
    *RxLength = (DWORD)n;
  }
  if (RecvPci) RecvPci->Protocol = SendPci.Protocol;
  pthread_mutex_unlock(&r->lock);
  return rc;
}

/* ---- the PIN pad */

static long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

/* Waits for the keys file up to timeout_ms; its first word in word (empty: nothing came). */
static void read_keys(const struct reader *r, int timeout_ms, char *word, size_t capacity) {
  word[0] = '\0';
  const long deadline = now_ms() + timeout_ms;
  for (;;) {
    FILE *f = fopen(r->keys, "r");
    if (f) {
      char format[16];
      snprintf(format, sizeof format, "%%%zus", capacity - 1);
      if (fscanf(f, format, word) != 1) word[0] = '\0';
      fclose(f);
      unlink(r->keys); /* each entry is typed once */
      if (strcmp(word, "timeout") == 0) {
        word[0] = '\0';
        long left = deadline - now_ms();
        if (left > 0) usleep((useconds_t)left * 1000);
      }
      return;
    }
    if (now_ms() >= deadline) return;
    usleep(20000);
  }
}

static void note_structure(const struct reader *r, const unsigned char *structure, DWORD length) {
  char path[300];
  snprintf(path, sizeof path, "%s.seen", r->keys);
  FILE *f = fopen(path, "w");
  if (!f) return;
  for (DWORD i = 0; i < length; ++i) fprintf(f, "%02x", structure[i]);
  fputc('\n', f);
  fclose(f);
}

static RESPONSECODE answer_status(unsigned char sw1, unsigned char sw2, PUCHAR out, DWORD capacity,
                                  LPDWORD returned) {
  if (capacity < 2) return IFD_ERROR_INSUFFICIENT_BUFFER;
  out[0] = sw1;
  out[1] = sw2;
  *returned = 2;
  return IFD_SUCCESS;
}

/* Puts the digits into the command's data as the structure says; 0, or -1 when they do not fit. */
static int place_digits(const unsigned char *structure, unsigned char *command, DWORD command_length,
                        const char *digits) {
  const unsigned char format = structure[2];
  const size_t count = strlen(digits);
  const unsigned min = structure[6], max = structure[5]; /* wPINMaxExtraDigit: min in the high byte */
  if (count < min || count > max || (format & 0x04)) return -1; /* right justification not offered */
  const size_t position = (format >> 3) & 0x0F;            /* in bytes (bit 7 set) or bits */
  const size_t offset = 5 + ((format & 0x80) ? position : position / 8);
  const unsigned char type = format & 0x03; /* 0 binary, 1 BCD, 2 ASCII */
  const size_t bytes = type == 1 ? (count + 1) / 2 : count;
  if (command_length < 5 || offset + bytes > 5 + (size_t)command[4] || offset + bytes > command_length) return -1;
  for (size_t i = 0; i < count; ++i) {
    const unsigned char d = (unsigned char)(digits[i] - '0');
    if (type == 2) command[offset + i] = (unsigned char)('0' + d);
    else if (type == 0) command[offset + i] = d;
    else if (i % 2 == 0) command[offset + i / 2] = (unsigned char)((d << 4) | 0x0F);
    else command[offset + i / 2] = (unsigned char)((command[offset + i / 2] & 0xF0) | d);
  }
  return 0;
}

static RESPONSECODE verify_pin_direct(struct reader *r, const unsigned char *structure, DWORD length, PUCHAR out,
                                      DWORD capacity, LPDWORD returned) {
  if (length < 19) return IFD_COMMUNICATION_ERROR;
  const DWORD data_length = structure[15] | (structure[16] << 8) | ((DWORD)structure[17] << 16) |
                            ((DWORD)structure[18] << 24);
  if (data_length != length - 19 || data_length < 5 || data_length > 261) return IFD_COMMUNICATION_ERROR;
  note_structure(r, structure, length);
  if (r->card_fd < 0) return IFD_ICC_NOT_PRESENT;
  const int timeout_ms = structure[0] ? structure[0] * 1000 : r->timeout_ms;
  char word[64];
  read_keys(r, timeout_ms, word, sizeof word);
  if (word[0] == '\0') return answer_status(0x64, 0x00, out, capacity, returned);
  if (strcmp(word, "cancel") == 0) return answer_status(0x64, 0x01, out, capacity, returned);
  if (strspn(word, "0123456789") != strlen(word)) return answer_status(0x64, 0x03, out, capacity, returned);
  unsigned char command[261];
  memcpy(command, structure + 19, data_length);
  int placed = place_digits(structure, command, data_length, word);
  memset(word, 0, sizeof word);
  if (placed != 0) return answer_status(0x64, 0x03, out, capacity, returned);
  unsigned char answer[258];
  long n = exchange(r, command, data_length, answer, sizeof answer);
  memset(command, 0, sizeof command);
  if (n < 2) return IFD_COMMUNICATION_ERROR;
  return answer_status(answer[n - 2], answer[n - 1], out, capacity, returned);
}

RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer,
                         DWORD RxLength, LPDWORD pdwBytesReturned) {
  struct reader *r = reader_of(Lun);
  if (!r || !pdwBytesReturned) return IFD_COMMUNICATION_ERROR;
  *pdwBytesReturned = 0;
  RESPONSECODE rc = IFD_ERROR_NOT_SUPPORTED;
  pthread_mutex_lock(&r->lock);
  if (dwControlCode == VORN_GET_FEATURE_REQUEST) {
    rc = IFD_SUCCESS;
    if (r->pinpad) {
      if (RxLength < 6) {
        rc = IFD_ERROR_INSUFFICIENT_BUFFER;
      } else {
        const unsigned long code = VORN_VERIFY_PIN_DIRECT;
        const unsigned char entry[6] = {VORN_FEATURE_VERIFY_PIN_DIRECT, 4, (unsigned char)(code >> 24),
                                        (unsigned char)(code >> 16), (unsigned char)(code >> 8), (unsigned char)code};
        memcpy(RxBuffer, entry, sizeof entry);
        *pdwBytesReturned = sizeof entry;
      }
    }
  } else if (dwControlCode == VORN_VERIFY_PIN_DIRECT && r->pinpad && TxBuffer) {
    rc = verify_pin_direct(r, TxBuffer, TxLength, RxBuffer, RxLength, pdwBytesReturned);
  }
  pthread_mutex_unlock(&r->lock);
  return rc;
}
