/* The device side of a cheap USB serial adapter, for the guest machine: one
   FunctionFS function that answers the requests of Linux's cp210x, ch341 or
   pl2303 driver as the driver's source expects of a CP2102, a CH340 or a
   PL2303TA, and moves the bytes that it is sent onto a "wire" file at the line
   rate, through a transmit buffer of the chip's size.

   usage: chip CHIP FUNCTIONFS_DIR LOG WIRE
     CHIP  cp2102, ch340 or pl2303

   LOG gets a line for every request (name, wValue, wIndex, the data sent and,
   after "<", the data answered), for a change of CTS, for a disabled function
   and, when the transmit buffer has run empty, "sent N" with N the size of the
   wire (of a fixed width). A line that repeats the one before it only counts up that line's first
   field, so that a driver's polls stay one line; so does a "sent" line, which
   also takes the new size. Lines may also be appended by others: a repeat then
   starts a line of its own.

   With flow control on (cp2102, pl2303: the driver asked for RTS/CTS) and CTS
   low, the chip sends nothing; once its buffer is full it takes no more bulk
   data. SIGUSR1 raises CTS, SIGUSR2 lowers it; CTS starts high. SIGHUP empties
   the buffer, for a test's next case; so does a disabled function (an unplug,
   a new configuration). */
#define _GNU_SOURCE
#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum kind { CP2102, CH340, PL2303 };

struct request_name {
    uint8_t type, request; /* bRequestType, bRequest */
    const char* name;
};

/* What the drivers ask, by the names in their source. */
static const struct request_name cp2102_requests[] = {{0x41, 0x00, "IFC_ENABLE"},
    {0x41, 0x03, "SET_LINE_CTL"}, {0xc1, 0x04, "GET_LINE_CTL"}, {0x41, 0x05, "SET_BREAK"},
    {0x41, 0x07, "SET_MHS"}, {0xc1, 0x08, "GET_MDMSTS"}, {0xc1, 0x10, "GET_COMM_STATUS"},
    {0x41, 0x12, "PURGE"}, {0x41, 0x13, "SET_FLOW"}, {0xc1, 0x14, "GET_FLOW"},
    {0x41, 0x15, "EMBED_EVENTS"}, {0x41, 0x19, "SET_CHARS"}, {0xc1, 0x1d, "GET_BAUDRATE"},
    {0x41, 0x1e, "SET_BAUDRATE"}, {0xc0, 0xff, "VENDOR_SPECIFIC"}, {0, 0, NULL}};
static const struct request_name ch340_requests[] = {{0xc0, 0x5f, "READ_VERSION"},
    {0x40, 0x9a, "WRITE_REG"}, {0xc0, 0x95, "READ_REG"}, {0x40, 0xa1, "SERIAL_INIT"},
    {0x40, 0xa4, "MODEM_CTRL"}, {0, 0, NULL}};
static const struct request_name pl2303_requests[] = {{0x40, 0x01, "VENDOR_WRITE"},
    {0xc0, 0x01, "VENDOR_READ"}, {0x21, 0x20, "SET_LINE"}, {0xa1, 0x21, "GET_LINE"},
    {0x21, 0x22, "SET_CONTROL"}, {0x21, 0x23, "BREAK"}, {0, 0, NULL}};

/* The chips as their drivers see them: full-speed endpoints of the sizes
   that the real ones have, and the size of the transmit buffer. */
struct model {
    const char* name;
    enum kind kind;
    const struct request_name* requests;
    size_t buffer;
    uint16_t packet;    /* of the bulk endpoints */
    uint16_t interrupt; /* of the interrupt-in endpoint; 0: none */
};
static const struct model models[] = {
    {"cp2102", CP2102, cp2102_requests, 640, 64, 0},
    {"ch340", CH340, ch340_requests, 32, 32, 8},
    {"pl2303", PL2303, pl2303_requests, 256, 64, 10},
};

static const struct model* model;
static pthread_t transmitter; /* the main thread */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t room = PTHREAD_COND_INITIALIZER;    /* in the buffer */
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER; /* the modem status */

/* The chip's state, under lock. */
static unsigned char buffer[640];
static size_t fill;
static bool cts = true;
static unsigned status_version = 1; /* counts the changes of the modem status */
static uint32_t baud = 9600;
static unsigned frame_bits = 20; /* in halves of a bit: start, data, parity, stop */
static bool flow;                /* RTS/CTS asked for */
static bool dtr, rts;
static unsigned char cp2102_flow[16] = {0x01, 0, 0, 0, 0x40, 0, 0, 0, 0x80, 0, 0, 0, 0x80, 0, 0, 0};
static uint16_t cp2102_line_ctl = 0x0800;
static unsigned char ch340_registers[256];
static unsigned char pl2303_registers[128];
static unsigned char pl2303_line[7] = {0x80, 0x25, 0, 0, 0, 0, 8}; /* 9600 8N1 */

static int log_fd, log_append_fd, wire_fd;
static char last_line[1024];
static off_t last_at, last_end; /* where the last line starts and ends */
static unsigned last_count;

/* Wakes the transmitter, which sleeps while it has nothing to send. */
static void wake(void) { pthread_kill(transmitter, SIGALRM); }

static void fail(const char* what)
{
    perror(what);
    exit(1);
}

static bool is_sent(const char* line) { return strncmp(line, "sent ", 5) == 0; }

/* Appends a line to the log, or counts up the last one that it repeats, in
   place. Appended through a descriptor of its own (O_APPEND), so that the
   lines of others stay whole; a line rewritten keeps its length. */
static void note(const char* format, ...)
{
    char line[sizeof last_line];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    struct stat log;
    if (fstat(log_fd, &log) != 0) {
        fail("log");
    }
    const bool again = log.st_size == last_end &&
        (strcmp(line, last_line) == 0 || (is_sent(line) && is_sent(last_line)));
    char text[sizeof line + 16];
    const int length = snprintf(text, sizeof text, "%7u %s\n", again ? last_count + 1 : 1, line);
    if (again ? pwrite(log_fd, text, (size_t)length, last_at) != length
              : write(log_append_fd, text, (size_t)length) != length) {
        fail("log");
    }
    last_count = again ? last_count + 1 : 1;
    strcpy(last_line, line);
    if (!again) {
        last_end = lseek(log_append_fd, 0, SEEK_CUR);
        last_at = last_end - length;
    }
}

static void hex(char* out, const unsigned char* data, size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        sprintf(out + 2 * i, "%02x", data[i]);
    }
    out[2 * size] = '\0';
}

static uint32_t le32(const unsigned char* data)
{
    return data[0] | data[1] << 8 | data[2] << 16 | (uint32_t)data[3] << 24;
}

static void put_le32(unsigned char* data, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        data[i] = (unsigned char)(value >> 8 * i);
    }
}

/* A frame: a start bit, the data bits, a parity bit, and stop bits, in
   halves for 1.5; both cp210x and pl2303 code 1, 1.5 and 2 stop bits as 0, 1
   and 2. */
static void set_frame(unsigned data_bits, bool parity, unsigned stop_bits_code)
{
    frame_bits = 2 * (1 + data_bits + parity) + 2 + stop_bits_code;
}

static void set_cts(bool high)
{
    cts = high;
    ++status_version;
    pthread_cond_broadcast(&changed);
    note("cts %s", high ? "high" : "low");
}

/* Throws away what the chip has not sent yet; noted as why, if given. */
static void empty(const char* why)
{
    fill = 0;
    pthread_cond_broadcast(&room);
    if (why) {
        note("%s", why);
    }
}

/* The modem lines that the far end drives: DSR and DCD always high. */
static unsigned char cp2102_modem_status(void)
{
    return (dtr ? 0x01 : 0) | (rts ? 0x02 : 0) | (cts ? 0x10 : 0) | 0x20 | 0x80;
}

/* CH340: CTS 0x01, DSR 0x02, RI 0x04, DCD 0x08, inverted. */
static unsigned char ch340_modem_status(void) { return (unsigned char)~((cts ? 0x01 : 0) | 0x0a); }

/* The answer to an IN request, into data; its size, or -1 to stall. */
static int answer(uint8_t request, uint16_t value, unsigned char* data)
{
    switch (model->kind) {
    case CP2102:
        switch (request) {
        case 0x04:
            data[0] = (unsigned char)cp2102_line_ctl, data[1] = cp2102_line_ctl >> 8;
            return 2;
        case 0x08: data[0] = cp2102_modem_status(); return 1;
        case 0x10: /* errors, hold reasons, in queue, out queue, eof, immediate, reserved */
            memset(data, 0, 19);
            put_le32(data + 4, fill && flow && !cts ? 0x01 : 0); /* held by CTS */
            put_le32(data + 12, (uint32_t)fill);
            return 19;
        case 0x14: memcpy(data, cp2102_flow, 16); return 16;
        case 0x1d: put_le32(data, baud); return 4;
        case 0xff:
            if (value != 0x370b) {
                return -1;
            }
            data[0] = 0x02, data[1] = 0; /* the part number; a genuine one answers two bytes */
            return 2;
        }
        return -1;
    case CH340:
        switch (request) {
        case 0x5f: data[0] = 0x31, data[1] = 0; return 2;
        case 0x95:
            ch340_registers[0x06] = ch340_modem_status();
            data[0] = ch340_registers[value & 0xff], data[1] = ch340_registers[value >> 8];
            return 2;
        }
        return -1;
    case PL2303:
        switch (request) {
        case 0x01: data[0] = pl2303_registers[value & 0x7f]; return 1;
        case 0x21: memcpy(data, pl2303_line, 7); return 7;
        }
        return -1;
    }
    return -1;
}

static void pl2303_set_line(void)
{
    uint32_t rate = le32(pl2303_line);
    if (pl2303_line[3] & 0x80) { /* the TA's divisors: 12M * 32 / (mantissa * 2^exponent) */
        const unsigned mantissa = pl2303_line[0] | (pl2303_line[1] & 0x07) << 8;
        const unsigned exponent = (pl2303_line[1] >> 4 & 0x0e) | (pl2303_line[2] & 0x01);
        rate = mantissa ? (12000000u * 32 / mantissa) >> exponent : 0;
    }
    baud = rate;
    set_frame(pl2303_line[6], pl2303_line[5] != 0, pl2303_line[4]);
}

/* CH340: 48 MHz / (2^(12 - 3 ps - fact) * div) in registers 0x12 and 0x13;
   the line control in 0x18. */
static void ch340_set_line(void)
{
    const unsigned prescaler = ch340_registers[0x12], divisor = 0x100 - ch340_registers[0x13];
    const unsigned ps = prescaler & 0x03, fact = prescaler >> 2 & 0x01;
    baud = 48000000u / ((1u << (12 - 3 * ps - fact)) * divisor);
    const unsigned lcr = ch340_registers[0x18];
    set_frame(5 + (lcr & 0x03), lcr & 0x08, lcr & 0x04 ? 2 : 0);
}

/* What an OUT request does to the chip. */
static void take(
    uint8_t request, uint16_t value, uint16_t index, const unsigned char* data, size_t size)
{
    switch (model->kind) {
    case CP2102:
        switch (request) {
        case 0x03:
            cp2102_line_ctl = value;
            set_frame(value >> 8 & 0x0f, value & 0xf0, value & 0x0f);
            break;
        case 0x07:
            if (value & 0x0100) {
                dtr = value & 0x01;
            }
            if (value & 0x0200) {
                rts = value & 0x02;
            }
            break;
        case 0x12:
            if (value & 0x05) { /* the transmit queue */
                empty(NULL);
            }
            break;
        case 0x13:
            if (size == 16) {
                memcpy(cp2102_flow, data, 16);
                flow = data[0] & 0x08; /* CTS handshake */
            }
            break;
        case 0x1e:
            if (size == 4) {
                baud = le32(data);
            }
            break;
        }
        break;
    case CH340:
        if (request == 0x9a) {
            ch340_registers[value & 0xff] = (unsigned char)index;
            ch340_registers[value >> 8] = (unsigned char)(index >> 8);
            ch340_set_line();
        } else if (request == 0xa4) {
            dtr = ~value & 0x20, rts = ~value & 0x40;
        }
        break;
    case PL2303:
        if (request == 0x01) {
            pl2303_registers[value & 0x7f] = (unsigned char)index;
            flow = (pl2303_registers[0] & 0xf0) == 0x60; /* RTS/CTS */
        } else if (request == 0x20 && size == 7) {
            memcpy(pl2303_line, data, 7);
            pl2303_set_line();
        } else if (request == 0x22) {
            dtr = value & 0x01, rts = value & 0x02;
        }
        break;
    }
}

static const char* request_name(const struct usb_ctrlrequest* setup, char* unknown)
{
    for (const struct request_name* known = model->requests; known->name; ++known) {
        if (known->type == setup->bRequestType && known->request == setup->bRequest) {
            return known->name;
        }
    }
    sprintf(unknown, "REQUEST_%02x_%02x", setup->bRequestType, setup->bRequest);
    return unknown;
}

/* The host may have given up on a request already: the answer is then
   refused, which needs nothing more. */
static void answered(ssize_t result) { (void)result; }

/* One control request: answered or taken, and noted. A read stalls an IN
   request, a write an OUT one. */
static void control(int ep0, const struct usb_ctrlrequest* setup)
{
    const uint16_t value = le16toh(setup->wValue), index = le16toh(setup->wIndex);
    const uint16_t length = le16toh(setup->wLength);
    const bool in = setup->bRequestType & USB_DIR_IN;
    unsigned char data[512];
    char unknown[32], shown[2 * sizeof data + 1];
    const char* name = request_name(setup, unknown);
    if (in && model->kind == CP2102 && setup->bRequest == 0x10) {
        /* A chip counts a packet as queued once it has taken it; here the
           receiving thread counts it a little after the host saw it taken:
           it gets the time to before the queue is told. */
        usleep(2000);
    }
    pthread_mutex_lock(&lock);
    const int size = length > sizeof data ? -1 : in ? answer(setup->bRequest, value, data) : 0;
    if (size < 0) {
        note("%s %04x %04x stalled", name, value, index);
        pthread_mutex_unlock(&lock);
        answered(in ? read(ep0, NULL, 0) : write(ep0, NULL, 0));
        return;
    }
    if (in) {
        const size_t sent = (size_t)size < length ? (size_t)size : length;
        hex(shown, data, sent);
        note("%s %04x %04x <%s", name, value, index, shown);
        pthread_mutex_unlock(&lock);
        answered(write(ep0, data, sent));
        return;
    }
    pthread_mutex_unlock(&lock);
    const ssize_t taken = read(ep0, data, length); /* the data stage, then the status */
    if (taken < 0) {
        return;
    }
    pthread_mutex_lock(&lock);
    hex(shown, data, (size_t)taken);
    note("%s %04x %04x%s%s", name, value, index, taken ? " " : "", shown);
    take(setup->bRequest, value, index, data, (size_t)taken);
    pthread_mutex_unlock(&lock);
    wake(); /* flow control may have gone off */
}

static void* control_loop(void* ep0_pointer)
{
    const int ep0 = *(int*)ep0_pointer;
    for (;;) {
        struct usb_functionfs_event events[4];
        const ssize_t size = read(ep0, events, sizeof events);
        if (size < 0) {
            if (errno == EINTR || errno == EIDRM) {
                continue;
            }
            fail("ep0");
        }
        for (size_t i = 0; i < (size_t)size / sizeof *events; ++i) {
            if (events[i].type == FUNCTIONFS_SETUP) {
                control(ep0, &events[i].u.setup);
            } else if (events[i].type == FUNCTIONFS_DISABLE) {
                pthread_mutex_lock(&lock);
                empty("disabled");
                pthread_mutex_unlock(&lock);
            }
        }
    }
    return NULL;
}

/* Bulk data from the host, a packet at a time while there is room for one. */
static void* receive_loop(void* out_pointer)
{
    const int out = *(int*)out_pointer;
    for (;;) {
        pthread_mutex_lock(&lock);
        while (fill + model->packet > model->buffer) {
            pthread_cond_wait(&room, &lock);
        }
        pthread_mutex_unlock(&lock);
        unsigned char packet[64];
        const ssize_t size = read(out, packet, model->packet);
        if (size <= 0) { /* not enabled, or disabled during the read */
            usleep(10000);
            continue;
        }
        pthread_mutex_lock(&lock); /* only this thread fills: there is still room */
        memcpy(buffer + fill, packet, (size_t)size);
        fill += (size_t)size;
        pthread_mutex_unlock(&lock);
        wake();
    }
    return NULL;
}

/* Each change of the modem status goes to the interrupt endpoint, the
   latest at the host's next poll: a CH340's four bytes (the status inverted
   in the third), or a PL2303's CDC serial state (the state in the ninth). */
static void* status_loop(void* interrupt_pointer)
{
    const int interrupt = *(int*)interrupt_pointer;
    unsigned reported = 0;
    for (;;) {
        unsigned char report[10] = {0};
        pthread_mutex_lock(&lock);
        while (reported == status_version) {
            pthread_cond_wait(&changed, &lock);
        }
        reported = status_version;
        if (model->kind == CH340) {
            report[0] = 0x08, report[1] = 0x7d, report[2] = ch340_modem_status(), report[3] = 0xee;
        } else {
            report[0] = 0xa1, report[1] = 0x20, report[6] = 2;
            report[8] = (cts ? 0x80 : 0) | 0x02 | 0x01; /* CTS, DSR, DCD */
        }
        pthread_mutex_unlock(&lock);
        if (write(interrupt, report, model->interrupt) < 0) {
            reported = 0; /* again once the endpoint is back */
            usleep(10000);
        }
    }
    return NULL;
}

static double seconds(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + now.tv_nsec / 1e9;
}

/* The transmitter: from the buffer onto the wire at the line rate, unless
   flow control holds it. Whether it has more to send. */
static bool transmit(double* credit, double elapsed)
{
    if (fill == 0 || (flow && !cts)) {
        *credit = 0;
        return false;
    }
    *credit += elapsed * baud * 2 / frame_bits;
    size_t count = (size_t)*credit < fill ? (size_t)*credit : fill;
    if (count == 0) {
        return true;
    }
    if (write(wire_fd, buffer, count) != (ssize_t)count) {
        fail("wire");
    }
    *credit -= (double)count;
    fill -= count;
    memmove(buffer, buffer + count, fill);
    pthread_cond_broadcast(&room);
    if (fill == 0) {
        struct stat wire;
        fstat(wire_fd, &wire);
        note("sent %9lld", (long long)wire.st_size); /* of one width, for a line rewritten */
    }
    return fill > 0;
}

static int open_endpoint(const char* folder, int number)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/ep%d", folder, number);
    const int fd = open(path, O_RDWR);
    if (fd < 0) {
        fail(path);
    }
    return fd;
}

static void put_endpoint(
    unsigned char** at, uint8_t address, uint8_t attributes, uint16_t size, uint8_t interval)
{
    const struct usb_endpoint_descriptor_no_audio endpoint = {
        USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, address, attributes, htole16(size), interval};
    memcpy(*at, &endpoint, sizeof endpoint);
    *at += sizeof endpoint;
}

/* One vendor-specific interface: bulk out, bulk in and, where the chip has
   one, interrupt in. The function gets every request, also those to the
   device, as the drivers send most of theirs there. */
static void write_descriptors(int ep0)
{
    unsigned char descriptors[256], *at = descriptors + 16;
    const int endpoints = model->interrupt ? 3 : 2;
    const struct usb_interface_descriptor interface = {
        USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0, 0, (uint8_t)endpoints, 0xff, 0, 0, 0};
    memcpy(at, &interface, sizeof interface);
    at += sizeof interface;
    put_endpoint(&at, 1 | USB_DIR_OUT, USB_ENDPOINT_XFER_BULK, model->packet, 0);
    put_endpoint(&at, 2 | USB_DIR_IN, USB_ENDPOINT_XFER_BULK, model->packet, 0);
    if (model->interrupt) {
        put_endpoint(&at, 3 | USB_DIR_IN, USB_ENDPOINT_XFER_INT, model->interrupt, 1);
    }
    put_le32(descriptors, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    put_le32(descriptors + 4, (uint32_t)(at - descriptors));
    put_le32(descriptors + 8, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_ALL_CTRL_RECIP);
    put_le32(descriptors + 12, (uint32_t)(1 + endpoints));
    unsigned char strings[16];
    put_le32(strings, FUNCTIONFS_STRINGS_MAGIC);
    put_le32(strings + 4, sizeof strings);
    put_le32(strings + 8, 0);  /* strings */
    put_le32(strings + 12, 0); /* languages */
    if (write(ep0, descriptors, (size_t)(at - descriptors)) < 0 ||
        write(ep0, strings, sizeof strings) < 0) {
        fail("descriptors");
    }
}

int main(int argc, char* argv[])
{
    for (size_t i = 0; argc == 5 && i < sizeof models / sizeof *models; ++i) {
        if (strcmp(argv[1], models[i].name) == 0) {
            model = &models[i];
        }
    }
    if (!model) {
        fprintf(stderr, "usage: chip cp2102|ch340|pl2303 FUNCTIONFS_DIR LOG WIRE\n");
        return 2;
    }
    log_fd = open(argv[3], O_WRONLY | O_CREAT, 0644);
    log_append_fd = open(argv[3], O_WRONLY | O_APPEND);
    wire_fd = open(argv[4], O_WRONLY | O_CREAT | O_APPEND, 0644);
    char path[4096];
    snprintf(path, sizeof path, "%s/ep0", argv[2]);
    static int ep0, out, interrupt;
    ep0 = open(path, O_RDWR);
    if (log_fd < 0 || log_append_fd < 0 || wire_fd < 0 || ep0 < 0) {
        fail("open");
    }
    write_descriptors(ep0);
    out = open_endpoint(argv[2], 1);
    if (model->interrupt) {
        interrupt = open_endpoint(argv[2], 3);
    }
    if (model->kind == PL2303) {
        pl2303_set_line();
    }

    /* Signals only for the main thread's sigtimedwait; SIGALRM wakes it. */
    transmitter = pthread_self();
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGALRM);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGUSR2);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, NULL);
    pthread_t thread;
    if (pthread_create(&thread, NULL, control_loop, &ep0) ||
        pthread_create(&thread, NULL, receive_loop, &out) ||
        (model->interrupt && pthread_create(&thread, NULL, status_loop, &interrupt))) {
        fail("threads");
    }

    /* A tick of 1 ms while sending; asleep until woken otherwise, the time
       asleep not counted. */
    double credit = 0, then = seconds();
    bool sending = false;
    for (;;) {
        const struct timespec tick = {0, 1000000};
        const int signal = sigtimedwait(&signals, NULL, sending ? &tick : NULL);
        if (signal == SIGTERM) {
            return 0;
        }
        pthread_mutex_lock(&lock);
        if (signal == SIGUSR1 || signal == SIGUSR2) {
            set_cts(signal == SIGUSR1);
        } else if (signal == SIGHUP) {
            empty("emptied");
        }
        const double now = seconds();
        sending = transmit(&credit, sending ? now - then : 0);
        then = now;
        pthread_mutex_unlock(&lock);
    }
}
