// A stand-in for hidapi's hidraw library (same C interface and SONAME) that emulates the bridge board's
// firmware, for machines without a board. Tests put its folder first on the library path.
//
// Boards come from the JSON file named by QUARN_FAKE_HID_DEVICES, read again at every enumeration and
// open (so a board can be plugged in or pulled out while the program runs):
//   [{"path": "fake0", "vendor_id": 21332, "product_id": 2576, "usage_page": 6, "serial": "ABC1",
//     "release": 256, "product": "...", "manufacturer": "...", "fault": "",
//     "gpio_bytes": [65, 129]}]
// Missing keys take the board's values; "serial": null leaves the serial out. Faults: "silent" (never
// answers), "short" (3-byte replies), "wrong_echo" (the reply echoes another command), "status2"
// (status byte 2), "stale" (two stale replies queued before each real one), "write_error".
//
// The firmware: SET_GPIO sets an output; GET_GPIO answers the outputs (SD_SEL bit 0, USBC bit 1, DC12
// bit 5 of byte 3), LED_USB_PC lit while the card is on the host and LED_USB_PD while USBC is on, or
// "gpio_bytes" verbatim. Output states live as long as the process, across opens.
//
// Every output report is logged to the file named by QUARN_FAKE_HID_LOG as a line
//   W <CLOCK_MONOTONIC ns> <serial> <64 bytes in hex>
// and every read that returned data as "R <ns> <serial> <timeout ms> <bytes>".

#include <fcntl.h>
#include <hidapi/hidapi.h>
#include <time.h>
#include <unistd.h>

#include <boost/json/src.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

namespace bj = boost::json;

struct Board {
    std::string path;
    unsigned short vendor_id = 0x5354;
    unsigned short product_id = 0x0A10;
    unsigned short usage_page = 6;
    std::optional<std::wstring> serial;
    unsigned short release = 0x0100;
    std::wstring product = L"Ostrel Bridge";
    std::wstring manufacturer = L"Ostrel";
    std::string fault;
    std::optional<std::pair<int, int>> gpio_bytes;
    int interface_number = 0;
};

std::mutex g_mutex;
std::map<std::string, std::array<unsigned char, 8>> g_lines;  // by serial (narrow)
std::wstring g_error = L"";

std::wstring widen(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

std::string narrow(const std::wstring& text) {
    return std::string(text.begin(), text.end());
}

std::vector<Board> load_boards() {
    std::vector<Board> boards;
    const char* file = std::getenv("QUARN_FAKE_HID_DEVICES");
    if (!file) return boards;
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    boost::system::error_code ec;
    bj::value parsed = bj::parse(text.str(), ec);
    if (ec || !parsed.is_array()) return boards;
    for (const bj::value& item : parsed.get_array()) {
        if (!item.is_object()) continue;
        const bj::object& o = item.get_object();
        Board b;
        auto num = [&](const char* key, unsigned short& out) {
            if (auto* v = o.if_contains(key); v && v->is_int64())
                out = static_cast<unsigned short>(v->get_int64());
        };
        auto wide = [&](const char* key, std::wstring& out) {
            if (auto* v = o.if_contains(key); v && v->is_string()) out = widen(std::string(v->get_string()));
        };
        if (auto* v = o.if_contains("path"); v && v->is_string()) b.path = std::string(v->get_string());
        num("vendor_id", b.vendor_id);
        num("product_id", b.product_id);
        num("usage_page", b.usage_page);
        num("release", b.release);
        wide("product", b.product);
        wide("manufacturer", b.manufacturer);
        if (auto* v = o.if_contains("serial"); v && v->is_string())
            b.serial = widen(std::string(v->get_string()));
        if (auto* v = o.if_contains("fault"); v && v->is_string()) b.fault = std::string(v->get_string());
        if (auto* v = o.if_contains("interface"); v && v->is_int64())
            b.interface_number = static_cast<int>(v->get_int64());
        if (auto* v = o.if_contains("gpio_bytes"); v && v->is_array() && v->get_array().size() == 2)
            b.gpio_bytes = std::pair{static_cast<int>(v->get_array()[0].to_number<std::int64_t>()),
                                     static_cast<int>(v->get_array()[1].to_number<std::int64_t>())};
        boards.push_back(std::move(b));
    }
    return boards;
}

std::uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

void log_line(const std::string& line) {
    const char* file = std::getenv("QUARN_FAKE_HID_LOG");
    if (!file) return;
    const int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

wchar_t* dup_wide(const std::wstring& text) {
    auto* out = static_cast<wchar_t*>(std::calloc(text.size() + 1, sizeof(wchar_t)));
    std::wmemcpy(out, text.c_str(), text.size());
    return out;
}

}  // namespace

struct hid_device_ {
    Board board;
    std::string sn;  // narrow serial, the key of the line states
    std::deque<std::vector<unsigned char>> queue;
    std::wstring error;
};

FAKE_EXPORT int quarn_fake_hidapi = 1;

FAKE_EXPORT int hid_init(void) {
    return 0;
}

FAKE_EXPORT int hid_exit(void) {
    return 0;
}

FAKE_EXPORT struct hid_device_info* hid_enumerate(unsigned short vendor_id, unsigned short product_id) {
    hid_device_info* head = nullptr;
    hid_device_info** tail = &head;
    for (const Board& b : load_boards()) {
        if ((vendor_id && b.vendor_id != vendor_id) || (product_id && b.product_id != product_id)) continue;
        auto* info = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
        info->path = strdup(b.path.c_str());
        info->vendor_id = b.vendor_id;
        info->product_id = b.product_id;
        info->serial_number = b.serial ? dup_wide(*b.serial) : nullptr;
        info->release_number = b.release;
        info->manufacturer_string = dup_wide(b.manufacturer);
        info->product_string = dup_wide(b.product);
        info->usage_page = b.usage_page;
        info->usage = 1;
        info->interface_number = b.interface_number;
        info->bus_type = HID_API_BUS_USB;
        *tail = info;
        tail = &info->next;
    }
    return head;
}

FAKE_EXPORT void hid_free_enumeration(struct hid_device_info* devs) {
    while (devs) {
        hid_device_info* next = devs->next;
        std::free(devs->path);
        std::free(devs->serial_number);
        std::free(devs->manufacturer_string);
        std::free(devs->product_string);
        std::free(devs);
        devs = next;
    }
}

namespace {

hid_device* open_board(const Board& b) {
    auto* dev = new hid_device_;
    dev->board = b;
    dev->sn = b.serial ? narrow(*b.serial) : b.path;
    std::lock_guard lock(g_mutex);
    g_lines.try_emplace(dev->sn, std::array<unsigned char, 8>{});
    return dev;
}

}  // namespace

FAKE_EXPORT hid_device* hid_open_path(const char* path) {
    for (const Board& b : load_boards()) {
        if (b.path == path) return open_board(b);
    }
    std::lock_guard lock(g_mutex);
    g_error = L"No such device: " + widen(path);
    return nullptr;
}

FAKE_EXPORT hid_device* hid_open(unsigned short vendor_id, unsigned short product_id, const wchar_t* serial) {
    for (const Board& b : load_boards()) {
        if (b.vendor_id == vendor_id && b.product_id == product_id &&
            (!serial || (b.serial && *b.serial == serial)))
            return open_board(b);
    }
    std::lock_guard lock(g_mutex);
    g_error = L"No such device";
    return nullptr;
}

FAKE_EXPORT int hid_set_nonblocking(hid_device*, int) {
    return 0;
}

FAKE_EXPORT int hid_write(hid_device* dev, const unsigned char* data, size_t length) {
    std::vector<unsigned char> report(data, data + length);
    report.resize(64, 0);
    {
        std::string hex;
        char byte[3];
        for (unsigned char c : report) {
            std::snprintf(byte, sizeof byte, "%02x", c);
            hex += byte;
        }
        log_line("W " + std::to_string(now_ns()) + " " + dev->sn + " " + hex);
    }
    const std::string& fault = dev->board.fault;
    if (fault == "write_error") {
        dev->error = L"fake write failure";
        return -1;
    }
    if (fault == "silent") return static_cast<int>(length);
    std::vector<unsigned char> reply(64, 0);
    reply[0] = 0x01;
    reply[1] = report[1];
    const unsigned char cmd = report[1];
    {
        std::lock_guard lock(g_mutex);
        auto& lines = g_lines[dev->sn];
        if (cmd == 5 && report[2] < 8) lines[report[2]] = report[3] ? 1 : 0;
        if (cmd == 4) {
            if (dev->board.gpio_bytes) {
                reply[3] = static_cast<unsigned char>(dev->board.gpio_bytes->first);
                reply[4] = static_cast<unsigned char>(dev->board.gpio_bytes->second);
            } else {
                reply[3] = static_cast<unsigned char>(lines[0] | (lines[1] << 1) | (lines[2] << 5) |
                                                      ((lines[0] ? 0 : 1) << 6) | (lines[1] << 7));
            }
        }
    }
    if (fault == "short") reply.resize(3);
    if (fault == "wrong_echo") reply[1] = cmd == 4 ? 5 : 4;
    if (fault == "status2") reply[2] = 2;
    if (fault == "stale") {
        std::vector<unsigned char> stale(64, 0);
        stale[0] = 0x01;
        stale[1] = cmd == 4 ? 5 : 4;
        dev->queue.push_back(stale);
        dev->queue.push_back(stale);
    }
    dev->queue.push_back(std::move(reply));
    return static_cast<int>(length);
}

FAKE_EXPORT int hid_read_timeout(hid_device* dev, unsigned char* data, size_t length, int milliseconds) {
    if (dev->queue.empty()) {
        // A silent board: the whole wait passes without a report.
        if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        if (milliseconds < 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return 0;
    }
    std::vector<unsigned char> reply = std::move(dev->queue.front());
    dev->queue.pop_front();
    const size_t n = std::min(length, reply.size());
    std::memcpy(data, reply.data(), n);
    log_line("R " + std::to_string(now_ns()) + " " + dev->sn + " " + std::to_string(milliseconds) + " " +
             std::to_string(n));
    return static_cast<int>(n);
}

FAKE_EXPORT int hid_read(hid_device* dev, unsigned char* data, size_t length) {
    return hid_read_timeout(dev, data, length, -1);
}

FAKE_EXPORT void hid_close(hid_device* dev) {
    delete dev;
}

FAKE_EXPORT const wchar_t* hid_error(hid_device* dev) {
    if (dev) return dev->error.c_str();
    std::lock_guard lock(g_mutex);
    return g_error.c_str();
}

FAKE_EXPORT int hid_send_feature_report(hid_device*, const unsigned char*, size_t) {
    return -1;
}

FAKE_EXPORT int hid_get_feature_report(hid_device*, unsigned char*, size_t) {
    return -1;
}

FAKE_EXPORT int hid_get_input_report(hid_device*, unsigned char*, size_t) {
    return -1;
}

FAKE_EXPORT int hid_get_manufacturer_string(hid_device* dev, wchar_t* out, size_t max) {
    std::wcsncpy(out, dev->board.manufacturer.c_str(), max);
    return 0;
}

FAKE_EXPORT int hid_get_product_string(hid_device* dev, wchar_t* out, size_t max) {
    std::wcsncpy(out, dev->board.product.c_str(), max);
    return 0;
}

FAKE_EXPORT int hid_get_serial_number_string(hid_device* dev, wchar_t* out, size_t max) {
    std::wcsncpy(out, dev->board.serial.value_or(L"").c_str(), max);
    return 0;
}

FAKE_EXPORT int hid_get_indexed_string(hid_device*, int, wchar_t*, size_t) {
    return -1;
}

FAKE_EXPORT const struct hid_api_version* hid_version(void) {
    static const hid_api_version version{0, 13, 1};
    return &version;
}

FAKE_EXPORT const char* hid_version_str(void) {
    return "0.13.1";
}
