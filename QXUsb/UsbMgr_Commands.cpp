// Packet dispatch and the JSON commands of the client program.
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <tuple>

#include "Common/Logger.h"
#include "Common/Utils.h"
#include "UsbMgr.h"
#include "UsbMgrInternal.h"

namespace {
// Takes packets from client connections, answers HELLO at once, passes device records on and turns
// JSON text into commands. A command text is first scanned for syntax and depth, then built into a
// document, and its number picks the Cmd method that runs it. Those methods share the filter sets,
// device maps and attach slots under mutex_device_, and answer through SendJson to the active
// connection. An attach differs from the rest: it reserves a slot and a timer, then calls the
// library, and sends a result here only when it refuses.
constexpr const char* kTag = "UsbMgr";

using rapidjson::Value;
using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Returns null both for a missing member and for an object that is not a JSON object, so lookups
// can be chained without type checks. A member whose value is JSON null still gives a non-null
// pointer. The pointer refers into the document and is valid only while that lives.
const Value* Member(const Value& object, const char* name) {
    if (!object.IsObject())
        return nullptr;
    const auto found = object.FindMember(name);
    return found == object.MemberEnd() ? nullptr : &found->value;
}

// The fallback serves only a missing member; a member of an unusable type, or a number outside the
// 32-bit range, gives 0 instead. Strings are read as decimal up to the first other character, so
// "12abc" gives 12 and "abc" gives 0.
int32_t get_int(const Value& object, const char* name, int32_t fallback) {
    const Value* v = Member(object, name);
    if (!v)
        return fallback;
    if (v->IsInt())
        return v->GetInt();
    if (v->IsBool())
        return v->GetBool() ? 1 : 0;
    if (v->IsString())
        return static_cast<int32_t>(std::strtol(v->GetString(), nullptr, 10));
    return 0;
}

// Follows the rules of get_int for unsigned values: missing gives the fallback, while a negative
// or fractional number gives 0.
uint32_t get_uint(const Value& object, const char* name, uint32_t fallback) {
    const Value* v = Member(object, name);
    if (!v)
        return fallback;
    if (v->IsUint())
        return v->GetUint();
    if (v->IsBool())
        return v->GetBool() ? 1 : 0;
    if (v->IsString())
        return static_cast<uint32_t>(std::strtol(v->GetString(), nullptr, 10));
    return 0;
}

// Only a real JSON boolean counts. A present member of another type, such as the number 1, gives
// false even when the fallback is true.
bool get_bool(const Value& object, const char* name, bool fallback) {
    const Value* v = Member(object, name);
    if (!v)
        return fallback;
    return v->IsBool() ? v->GetBool() : false;
}

// Numbers and booleans are turned into text, so an id sent as the number 42 is read as "42". JSON
// null, arrays and objects give an empty string, not the fallback.
std::string get_string(const Value& object, const char* name, const std::string& fallback) {
    const Value* v = Member(object, name);
    if (!v)
        return fallback;
    // Holds the number formats below; snprintf cuts a very long %f result at 63 characters rather
    // than overrunning.
    char text[64];
    if (v->IsString())
        return std::string(v->GetString(), v->GetStringLength());
    if (v->IsBool())
        return v->GetBool() ? "true" : "false";
    if (v->IsInt())
        std::snprintf(text, sizeof(text), "%d", v->GetInt());
    else if (v->IsUint())
        std::snprintf(text, sizeof(text), "%u", v->GetUint());
    else if (v->IsInt64())
        std::snprintf(text, sizeof(text), "%" PRId64, v->GetInt64());
    else if (v->IsUint64())
        std::snprintf(text, sizeof(text), "%" PRIu64, v->GetUint64());
    else if (v->IsDouble())
        std::snprintf(text, sizeof(text), "%f", v->GetDouble());
    else
        return std::string();
    return text;
}

// The elements of object[list][member] that are unsigned 32-bit numbers;
// present is false when the array is absent or not an array.
std::vector<uint32_t> UintArray(const Value& list, const char* member, bool* present) {
    std::vector<uint32_t> values;
    const Value* array = Member(list, member);
    *present = array && array->IsArray();
    if (!*present)
        return values;
    // Elements of other types are dropped silently, so present can be true while the result is
    // empty. ReadFilterLists still logs the heading of such a list.
    for (const auto& element : array->GetArray())
        if (element.IsUint())
            values.push_back(element.GetUint());
    return values;
}

// No command nests deeper than three levels; anything far deeper is refused
// before the document is built, and both passes parse without recursion so
// that no input can exhaust the stack.
constexpr unsigned kMaxCommandDepth = 32;

// SAX handler that counts open objects and arrays together; scalar values fall through to the base
// handler, which accepts them. Returning false from a Start call makes the reader stop at once, so
// the 33rd open level ends the parse.
struct DepthLimit : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, DepthLimit> {
    unsigned depth = 0;
    bool StartObject() { return ++depth <= kMaxCommandDepth; }
    bool EndObject(rapidjson::SizeType) {
        --depth;
        return true;
    }
    bool StartArray() { return ++depth <= kMaxCommandDepth; }
    bool EndArray(rapidjson::SizeType) {
        --depth;
        return true;
    }
};

// Used by both the check and the document build, so that the two passes accept the same grammar.
constexpr unsigned kCommandParseFlags = rapidjson::kParseIterativeFlag;

// The parse result of the text as a command: a syntax error, or a nesting
// deeper than any command (reported as the handler's termination).
rapidjson::ParseResult CheckCommandText(const std::string& text) {
    // StringStream reads up to the terminating NUL, so the text must not contain one earlier;
    // HandleCommand cuts it there beforehand.
    rapidjson::StringStream stream(text.c_str());
    rapidjson::Reader reader;
    DepthLimit limit;
    return reader.Parse<kCommandParseFlags>(stream, limit);
}

// Filter lists of one request, gathered before they touch the manager's own sets. CmdInit merges
// them into those sets and CmdList replaces them; description is only the text for the log.
struct FilterSets {
    std::set<uint8_t> white_class, black_class;
    std::set<uint32_t> white_vid_pid, black_vid_pid;
    std::string description;
};

// Only adds to the sets, so a list that is absent or of the wrong type leaves its set empty.
// CmdList relies on fresh sets here, since it moves them over the manager's.
void ReadFilterLists(const Value& request, FilterSets* sets) {
    const Value* white = Member(request, "white_list");
    const Value* black = Member(request, "black_list");
    bool present = false;
    if (white && white->IsObject()) {
        auto classes = UintArray(*white, "class", &present);
        if (present) {
            sets->description += "W-Class: ";
            for (uint32_t c : classes) {
                sets->description += fmt::format("{:#02x} ", c);
                sets->white_class.insert(static_cast<uint8_t>(c));
            }
        }
        auto devices = UintArray(*white, "vid_pid", &present);
        if (present) {
            sets->description += "W-Device: ";
            for (uint32_t d : devices) {
                sets->description += fmt::format("{:#08x} ", d);
                sets->white_vid_pid.insert(d);
            }
        }
    }
    if (black && black->IsObject()) {
        auto classes = UintArray(*black, "class", &present);
        if (present) {
            sets->description += "B-Class: ";
            for (uint32_t c : classes) {
                sets->description += fmt::format("{:#02x} ", c);
                sets->black_class.insert(static_cast<uint8_t>(c));
            }
        }
        auto devices = UintArray(*black, "vid_pid", &present);
        if (present) {
            sets->description += "B-Device: ";
            for (uint32_t d : devices) {
                sets->description += fmt::format("{:#08x} ", d);
                sets->black_vid_pid.insert(d);
            }
        }
    }
}

// Tests presence, not type: a white_list of JSON null counts as well. In CmdList that is enough to
// replace all four sets, which is how a client can empty them.
bool HasLists(const Value& request) {
    return Member(request, "white_list") || Member(request, "black_list");
}

std::string FieldText(const char* field, size_t size) {
    // The field may fill its whole array without a terminating NUL, so the length search is
    // bounded by the array size.
    return std::string(field, strnlen(field, size));
}

}  // namespace

void CUsbMgr::SendJson(const std::string& text) {
    // The terminating NUL is sent as part of the payload, hence the + 1.
    Send(PACKET_TYPE_CMD, text.c_str(), text.size() + 1);
}

void CUsbMgr::SendAttachResult(const std::string& hardware_id, int result) {
    SendIdResult(JSON_CMD_TYPE_RETURN_VHCI_ATTACH, hardware_id, result);
}

void CUsbMgr::SendIdResult(int cmd, const std::string& hardware_id, int result) {
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    writer.Key("cmd");
    writer.Int(cmd);
    writer.Key("hardware_id");
    // The explicit length keeps the whole id, and the writer escapes quotes and control
    // characters, so an id taken from a client cannot break the reply's JSON.
    writer.String(hardware_id.c_str(), static_cast<rapidjson::SizeType>(hardware_id.size()));
    writer.Key("result");
    writer.Int(result);
    writer.EndObject();
    SendJson(buffer.GetString());
}

// Dispatches one packet by type. Only HELLO is answered on the connection it came from; command
// replies go through Send to the active connection.
void CUsbMgr::OnRecvData(SocketConnection* connection, uint8_t type, const uint8_t* data,
                         size_t len) {
    const char* mode = GetServiceTypeStr();
    if (!connection) {
        QXLOG_TAG_ERROR(kTag, "[{}] invalid connection", mode);
        return;
    }
    // Has to come before the dispatch: a command in this very packet is answered over the active
    // connection, not over the pointer passed in.
    ActivateOnFirstPacket(connection);
    switch (type) {
        case PACKET_TYPE_HELLO: {
            // Answered to the sender: its HELLO may arrive before OnAccept
            // made it the active connection.
            std::lock_guard<std::mutex> lock(mutex_connection_);
            // The HELLO answer is a bare header with payload length 0.
            uint8_t header[sizeof(UsbPacketHeader)];
            EncodePacketHeader(PACKET_TYPE_HELLO, 0, header);
            if (!connection->Send(header, sizeof(header), 0)) {
                connection->Stop();
                // The failed sender need not be the active client; another client's active
                // connection must stay in place. The lock taken above covers both the comparison
                // and the change.
                if (connection == connection_)
                    SetConnectionLocked(nullptr);
            }
            return;
        }
        case PACKET_TYPE_CMD:
            HandleCommand(data, len);
            return;
        case PACKET_TYPE_DEVICE:
            if (!RecvDeviceData(data, len))
                QXLOG_TAG_DEBUG(kTag, "[{}] recv, failed to process packet", mode);
            return;
        default:
            QXLOG_TAG_DEBUG(kTag, "[{}] recv, unknown packet type {}", mode, type);
            return;
    }
}

// Cuts the payload at its first NUL, checks it, parses it and dispatches on cmd. Input that is
// empty, malformed or without a usable cmd is logged and dropped without a reply, so a client gets
// no error packet for it.
void CUsbMgr::HandleCommand(const uint8_t* data, size_t len) {
    const char* mode = GetServiceTypeStr();
    if (!data || len == 0) {
        QXLOG_TAG_DEBUG(kTag, "[{}] recv, failed to process packet", mode);
        return;
    }
    const char* chars = reinterpret_cast<const char*>(data);
    // strnlen bounds the search by the packet length, so a payload without a terminating NUL is
    // also accepted.
    const std::string text(chars, strnlen(chars, len));
    rapidjson::Document document;
    rapidjson::ParseResult parsed = CheckCommandText(text);
    // The document is built only after the depth check passed. parsed then holds the result of
    // whichever pass failed, and its offset and code go into the log.
    if (parsed)
        parsed = document.Parse<kCommandParseFlags>(text.c_str(), text.size());
    if (!parsed) {
        QXLOG_LIMITED_TAG_ERROR(kTag, "[{}] unknown cmd \"{}\", error offset = {}, {}", mode, qxcommon::TextForLog(text),
                        parsed.Offset(), rapidjson::GetParseError_En(parsed.Code()));
        QXLOG_TAG_DEBUG(kTag, "[{}] recv, failed to process packet", mode);
        return;
    }
    // 0 stands for no command: it comes out for a root that is not an object, a missing cmd, and a
    // cmd of an unusable type.
    const int32_t cmd = document.IsObject() ? get_int(document, "cmd", 0) : 0;
    if (cmd == 0) {
        QXLOG_LIMITED_TAG_ERROR(kTag, "[{}] unknown cmd \"{}\"", mode, qxcommon::TextForLog(text));
        QXLOG_TAG_DEBUG(kTag, "[{}] recv, failed to process packet", mode);
        return;
    }
    switch (cmd) {
        case JSON_CMD_TYPE_RETURN_PING:
            // A ping reply ends the exchange; answering it could make both sides ping without end.
            return;
        case JSON_CMD_TYPE_PING:
            SendJson("{\"cmd\":-1,\"result\":0}");
            return;
        case JSON_CMD_TYPE_INIT:
            CmdInit(&document);
            return;
        case JSON_CMD_TYPE_GET_TYPE:
            // Doubled braces are literal braces to fmt; a service type of 1 would give
            // {"cmd":-3,"result":0,"type":1}.
            SendJson(fmt::format("{{\"cmd\":-3,\"result\":0,\"type\":{}}}",
                                 static_cast<int>(service_type_)));
            return;
        case JSON_CMD_TYPE_LIST:
            CmdList(&document);
            return;
        case JSON_CMD_TYPE_STUB_DETACH:
            CmdDetach(&document, text, true);
            return;
        case JSON_CMD_TYPE_VHCI_ATTACH:
            CmdVhciAttach(&document, text);
            return;
        case JSON_CMD_TYPE_VHCI_DETACH:
            CmdDetach(&document, text, false);
            return;
        default:
            QXLOG_LIMITED_TAG_WARN(kTag, "[{}] recv, unknown cmd \"{}\"", mode, cmd);
            return;
    }
}

// Stores the request's filters, then runs Init and returns its result to the client. The filters
// are merged even when the service is already initialised. The bandwidth values are only logged
// here.
void CUsbMgr::CmdInit(const void* document) {
    // The request travels as const void*, which keeps rapidjson out of UsbMgr.h. HandleCommand
    // passes its Document, which derives from Value; a caller must pass nothing else.
    const Value& request = *static_cast<const Value*>(document);
    const char* mode = GetServiceTypeStr();
    const int32_t debug = get_int(request, "debug", 0);
    const uint32_t down = get_uint(request, "download_bandwidth", 0);
    const uint32_t up = get_uint(request, "upload_bandwidth", 0);
    QXLOG_LIMITED_TAG_INFO(kTag, "[{}] Init, debug {}, dn {}, up {}", mode, debug, down, up);
    if (HasLists(request)) {
        FilterSets sets;
        ReadFilterLists(request, &sets);
        std::lock_guard<std::mutex> lock(mutex_device_);
        // Inserting keeps entries from earlier requests, unlike CmdList, which replaces the sets.
        whitelist_class_.insert(sets.white_class.begin(), sets.white_class.end());
        whitelist_vid_pid_.insert(sets.white_vid_pid.begin(), sets.white_vid_pid.end());
        blacklist_class_.insert(sets.black_class.begin(), sets.black_class.end());
        blacklist_vid_pid_.insert(sets.black_vid_pid.begin(), sets.black_vid_pid.end());
        QXLOG_LIMITED_TAG_INFO(kTag, "[{}] basic device filter : {}", mode, sets.description);
    }
    // Runs after the block above has released mutex_device_. A second init returns 2 and is
    // answered with {"cmd":-2,"result":2}; only -1 is logged as a failure.
    const int result = Init();
    if (result == JSON_CMD_RESULT_ERROR)
        QXLOG_LIMITED_TAG_INFO(kTag, "[{}] failed to init: {}", mode, result);
    const std::string reply = fmt::format("{{\"cmd\":-2,\"result\":{}}}", result);
    if (debug != 0)
        QXLOG_TAG_DEBUG(kTag, "[{}] Reply: \"{}\"", mode, reply);
    SendJson(reply);
}

// In VHCI mode reports the attached devices. Otherwise it takes over new filters, rebuilds the
// stub maps from the library's current list, and replies with sorted entries. A service without
// stub library functions replies with an error result and an empty array.
void CUsbMgr::CmdList(const void* document) {
    const Value& request = *static_cast<const Value*>(document);
    const char* mode = GetServiceTypeStr();
    const std::string list_id = get_string(request, "list_id", "");
    int result = JSON_CMD_RESULT_ERROR;
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    // Held until the reply is sent, because the filters, both device maps and the entries written
    // by reference must not change in between.
    std::lock_guard<std::mutex> lock(mutex_device_);

    // Writes the common frame of the reply and lets the callback fill the open array. result is
    // captured by reference and read at the call, so it must be set before finish runs.
    auto finish = [&](const std::function<void()>& entries) {
        writer.StartObject();
        writer.Key("cmd");
        writer.Int(JSON_CMD_TYPE_RETURN_LIST);
        writer.Key("result");
        writer.Int(result);
        // The client's list_id is echoed so that it can match the reply to its request; without
        // one the key is left out.
        if (!list_id.empty()) {
            writer.Key("list_id");
            writer.String(list_id.c_str(), static_cast<rapidjson::SizeType>(list_id.size()));
        }
        writer.Key("device_array");
        writer.StartArray();
        entries();
        writer.EndArray();
        writer.EndObject();
        SendJson(buffer.GetString());
    };

    // These entries come straight from vhci_device_map_, and the request's filter lists are not
    // read in this mode. Names are sent empty, and each entry is marked supported and attached.
    if (service_type_ == USB_SERVICE_TYPE_VHCI) {
        result = JSON_CMD_RESULT_SUCCESS;
        finish([&] {
            for (auto& entry : vhci_device_map_) {
                VhciDeviceInfo& d = *entry.second;
                writer.StartObject();
                writer.Key("product_name");
                writer.String("");
                writer.Key("manufacturer");
                writer.String("");
                writer.Key("hardware_id");
                writer.String(d.GetHardwareID().c_str());
                writer.Key("vendor_id");
                writer.Uint(d.Vendor);
                writer.Key("product_id");
                writer.Uint(d.Product);
                writer.Key("class");
                writer.Uint(d.Class);
                writer.Key("support");
                writer.Bool(true);
                writer.Key("attached");
                writer.Bool(true);
                writer.EndObject();
            }
        });
        return;
    }

    if (HasLists(request)) {
        FilterSets sets;
        ReadFilterLists(request, &sets);
        const Value* white = Member(request, "white_list");
        const Value* push_list = white ? Member(*white, "push_mode_list") : nullptr;
        // The push list is replaced only when an array is given; otherwise the earlier one stays,
        // unlike the four filter sets below.
        if (push_list && push_list->IsArray()) {
            push_mode_whitelist_.clear();
            for (const auto& element : push_list->GetArray()) {
                const Value* vp = Member(element, "vid_pid");
                const Value* ep = Member(element, "endpointid");
                // An entry needs both numbers; a faulty one is skipped without giving up the rest
                // of the list.
                if (!vp || !ep || !vp->IsUint() || !ep->IsUint())
                    continue;
                QXLOG_TAG_INFO(kTag, "[{}] push mode : {:#08x}-{:#02x}", mode, vp->GetUint(),
                               ep->GetUint());
                // One endpoint is kept per vid_pid, so a later entry for the same device
                // overwrites the earlier one.
                push_mode_whitelist_[vp->GetUint()] = static_cast<uint8_t>(ep->GetUint());
            }
        }
        QXLOG_TAG_INFO(kTag, "[{}] device filter : {}", mode, sets.description);
        // All four sets are replaced together: a request with only a white_list also empties both
        // blacklists.
        whitelist_class_ = std::move(sets.white_class);
        whitelist_vid_pid_ = std::move(sets.white_vid_pid);
        blacklist_class_ = std::move(sets.black_class);
        blacklist_vid_pid_ = std::move(sets.black_vid_pid);
    }

    // Device refresh. A service without a library lists nothing.
    std::vector<std::shared_ptr<StubDeviceInfo>> listed;
    UsbStubDeviceMap previous;
    // The old table is set aside so that devices still present can be taken back with their state.
    // Those not reported again stay in previous and are dropped after the loop; if the library
    // call fails, both maps stay empty.
    previous.swap(stub_device_map_);
    stub_address_map_.clear();
    if (service_type_ == USB_SERVICE_TYPE_STUB && stub_ctrl_.GetDeviceList) {
        int count = 0;
        // A null buffer asks only for the count. Success here already makes the reply a success,
        // so a machine without devices gets result success and an empty array.
        if (stub_ctrl_.GetDeviceList(nullptr, &count) == QXUsbStubCtrl::RESULT_OK) {
            result = JSON_CMD_RESULT_SUCCESS;
            if (count > 0) {
                std::vector<QXUsbStubCtrl::DeviceInfo> records(static_cast<size_t>(count));
                // Zeroed records let the loop, which walks the full count, recognise those the
                // second call did not fill by their empty id.
                std::memset(records.data(), 0, records.size() * sizeof(QXUsbStubCtrl::DeviceInfo));
                int filled = count;
                if (stub_ctrl_.GetDeviceList(records.data(), &filled) == QXUsbStubCtrl::RESULT_OK) {
                    for (const auto& record : records) {
                        // Records with an empty id, a zero address, or an id or address seen
                        // earlier in this pass are skipped, so each kept record has its own entry
                        // in both maps.
                        const std::string hardware_id =
                            FieldText(record.HardwareID, sizeof(record.HardwareID));
                        // A device removed between the two calls leaves its
                        // record unfilled.
                        if (hardware_id.empty() || record.Address == 0 ||
                            stub_device_map_.count(hardware_id) ||
                            stub_address_map_.count(uint32_t{record.Address}))
                            continue;
                        std::shared_ptr<StubDeviceInfo> device;
                        const auto known = previous.find(hardware_id);
                        if (known != previous.end()) {
                            // The existing object is kept with its request counts and other state;
                            // only the status mask is refreshed.
                            device = known->second;
                            previous.erase(known);
                            device->StatusMask = record.StatusMask;
                        } else {
                            device = std::make_shared<StubDeviceInfo>(this, record);
                        }
                        // Worked out again for known devices too, since the push list may just
                        // have been replaced.
                        device->PushEndpointID = CUsbHelper::DetectPushModeEndpointID(
                            device->Descriptors, device->DescriptorsEnd(), &push_mode_whitelist_);
                        // emplace leaves an existing counter alone, so a refresh does not reset
                        // the count of a device in use; endpoints not yet known start at 0.
                        for (uint8_t ep : CUsbHelper::GetHidEndpointID(device->Descriptors,
                                                                       device->DescriptorsEnd()))
                            device->EndpointRequestCount.emplace(ep, 0);
                        if (known == previous.end())
                            QXLOG_TAG_INFO(kTag, "[{}] New device : '{}'-'{}', {:#02x}", mode,
                                           FieldText(device->VendorName, 64),
                                           FieldText(device->ProductName, 64),
                                           device->PushEndpointID);
                        // Both maps and the listing share one object, so a change made through
                        // either key is seen through the other.
                        stub_device_map_[hardware_id] = device;
                        stub_address_map_[uint32_t{device->Address}] = device;
                        listed.push_back(device);
                    }
                }
            }
        }
    }
    // Lets go of the devices that were not reported again, still with mutex_device_ held.
    previous.clear();

    std::vector<BasicDeviceInfo> entries;
    for (const auto& device : listed) {
        BasicDeviceInfo entry;
        entry.Vendor = device->VendorID;
        entry.Product = device->ProductID;
        entry.StubAddress = device->Address;
        entry.VhciAddress = device->Address;
        const auto first =
            CUsbHelper::GetFirstInterface(device->Descriptors, device->DescriptorsEnd());
        entry.Class = first.Class;
        entry.SubClass = first.SubClass;
        entry.SerialNumber = FieldText(device->Serial, sizeof(device->Serial));
        entry.VendorName = FieldText(device->VendorName, sizeof(device->VendorName));
        entry.ProductName = FieldText(device->ProductName, sizeof(device->ProductName));
        entry.HardwareID = device->HardwareIdText();
        entry.Support = IsSupported(*device);
        // Attached if bit value 2 is set in the status (3 & 2 gives 2, 1 & 2 gives 0) or if this
        // service itself has the id in stub_attach_.
        entry.Attached = (device->StatusMask & 2) || stub_attach_.count(entry.HardwareID);
        entries.push_back(std::move(entry));
    }
    // Brings entries of the same vendor and product next to each other, as the grouping below
    // needs, and orders them by address so that the numbering does not depend on the library's
    // order.
    std::sort(entries.begin(), entries.end(),
              [](const BasicDeviceInfo& a, const BasicDeviceInfo& b) {
                  return std::tie(a.Vendor, a.Product, a.StubAddress) <
                         std::tie(b.Vendor, b.Product, b.StubAddress);
              });
    // Numbers devices of the same model. With two equal entries at 0 and 1 and another at 2, i is
    // 0 and j stops at 2: the names gain " (1)" and " (2)", while the third stays as it is.
    for (size_t i = 0; i < entries.size();) {
        size_t j = i + 1;
        while (j < entries.size() && entries[j].Vendor == entries[i].Vendor &&
               entries[j].Product == entries[i].Product)
            ++j;
        if (j - i > 1)
            for (size_t k = i; k < j; ++k)
                entries[k].ProductName += fmt::format(" ({})", k - i + 1);
        i = j;
    }
    // Display order: supported devices first, as !Support is false for them and false sorts before
    // true, then by class and model. The numbers were added before, so they move with their
    // device.
    std::sort(entries.begin(), entries.end(),
              [](const BasicDeviceInfo& a, const BasicDeviceInfo& b) {
                  return std::make_tuple(!a.Support, a.Class, a.SubClass, a.Vendor, a.Product,
                                         a.StubAddress) < std::make_tuple(!b.Support, b.Class,
                                                                          b.SubClass, b.Vendor,
                                                                          b.Product, b.StubAddress);
              });
    // Protocol, the versions and the interface and configuration counts are sent as 0 for each
    // device.
    finish([&] {
        for (const auto& e : entries) {
            writer.StartObject();
            writer.Key("product_name");
            writer.String(e.ProductName.c_str());
            writer.Key("manufacturer");
            writer.String(e.VendorName.c_str());
            writer.Key("hardware_id");
            writer.String(e.HardwareID.c_str());
            writer.Key("class");
            writer.Uint(e.Class);
            writer.Key("subclass");
            writer.Uint(e.SubClass);
            writer.Key("protocol");
            writer.Uint(0);
            writer.Key("vendor_id");
            writer.Uint(e.Vendor);
            writer.Key("product_id");
            writer.Uint(e.Product);
            writer.Key("usb_version");
            writer.Uint(0);
            writer.Key("device_version");
            writer.Uint(0);
            writer.Key("support");
            writer.Bool(e.Support);
            writer.Key("attached");
            writer.Bool(e.Attached);
            writer.Key("num_interfaces");
            writer.Uint(0);
            writer.Key("num_configurations");
            writer.Uint(0);
            writer.EndObject();
        }
    });
}

// STUB_DETACH and VHCI_DETACH: the same steps, each answered only in its
// own mode (-1 and an empty id in the other).
void CUsbMgr::CmdDetach(const void* document, const std::string& text, bool stub_command) {
    const Value& request = *static_cast<const Value*>(document);
    const char* mode = GetServiceTypeStr();
    QXLOG_TAG_DEBUG(kTag, "[{}] recv {}", mode,
                    stub_command ? "JSON_CMD_TYPE_STUB_DETACH" : "JSON_CMD_TYPE_VHCI_DETACH");
    const std::string id = get_string(request, "hardware_id", "");
    // A missing id ends the command without a reply; only the log level differs between the two
    // commands.
    if (id.empty()) {
        if (stub_command)
            QXLOG_LIMITED_TAG_ERROR(kTag, "[{}] recv, invalid cmd data \"{}\"", mode, qxcommon::TextForLog(text));
        else
            QXLOG_LIMITED_TAG_DEBUG(kTag, "[{}] recv, invalid cmd data \"{}\"", mode, qxcommon::TextForLog(text));
        QXLOG_TAG_DEBUG(kTag, "[{}] recv, failed to process packet", mode);
        return;
    }
    std::string reply_id;
    int result = JSON_CMD_RESULT_ERROR;
    const USB_SERVICE_TYPE own = stub_command ? USB_SERVICE_TYPE_STUB : USB_SERVICE_TYPE_VHCI;
    if (service_type_ == own) {
        const UsbDeviceDetachPayload reason{DEVICE_DETACH_REASON_CLOSED,
                                            DEVICE_DETACH_SOURCE_USER};
        // Called without mutex_device_ held. The reason and source mark the detach as closed by
        // the user.
        const bool ok = stub_command ? StubDetach(id, reason) : VhciDetach(id, reason);
        QXLOG_LIMITED_TAG_INFO(kTag, "[{}] recv detach cmd, {}, {}", mode, id, ok);
        reply_id = id;
        result = ok ? JSON_CMD_RESULT_SUCCESS : JSON_CMD_RESULT_ERROR;
    }
    SendIdResult(stub_command ? JSON_CMD_TYPE_RETURN_STUB_DETACH : JSON_CMD_TYPE_RETURN_VHCI_DETACH,
                 reply_id, result);
}

// Reserves an address and a slot under the lock, starts the timer, and calls the library after
// unlocking. Acceptance sends nothing here: the slot waits for its bind or for OnAttachTimer. A
// refusal is answered at once, a missing id not at all.
void CUsbMgr::CmdVhciAttach(const void* document, const std::string& text) {
    const Value& request = *static_cast<const Value*>(document);
    const char* mode = GetServiceTypeStr();
    QXLOG_TAG_DEBUG(kTag, "[{}] recv JSON_CMD_TYPE_VHCI_ATTACH", mode);
    if (service_type_ != USB_SERVICE_TYPE_VHCI) {
        SendAttachResult("", JSON_CMD_RESULT_ERROR);
        return;
    }
    const std::string id = get_string(request, "hardware_id", "");
    if (id.empty()) {
        QXLOG_LIMITED_TAG_ERROR(kTag, "[{}] recv, invalid cmd data \"{}\"", mode, qxcommon::TextForLog(text));
        QXLOG_TAG_DEBUG(kTag, "[{}] recv, failed to process packet", mode);
        return;
    }
    const bool rename = get_bool(request, "rename", false);
    const std::string name = get_string(request, "new_device_name", "");
    // The length counts bytes: a name of 127 bytes is used, one of 128 is not. An unusable name
    // does not refuse the attach; the device just keeps its own name.
    const bool rename_flag = rename && !name.empty() && name.size() <= 127;

    // Stays 0 while the attach may go on; any other value is the result sent to the client once
    // the lock is dropped.
    int refusal = 0;
    uint32_t address = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_device_);
        size_t slot = kAttachSlots;
        if (vhci_device_map_.size() >= kAttachSlots) {
            QXLOG_LIMITED_TAG_INFO(kTag, "[{}] attach, too many device", mode);
            refusal = JSON_CMD_RESULT_ERROR_TOO_MANY_VHCI;
        } else if (vhci_device_map_.count(id)) {
            QXLOG_LIMITED_TAG_INFO(kTag, "[{}] attach, hardware id exists", mode);
            refusal = JSON_CMD_RESULT_SUCCESS_ATTACHED;
        } else {
            // Takes the lowest address free in both the map and the slots, since a waiting attach
            // is not yet in the map. With 1 attached and 2 reserved by a slot, 3 is chosen. Free
            // slots hold 0, which no candidate equals.
            for (uint32_t candidate = 1; candidate <= 254 && address == 0; ++candidate) {
                bool used = vhci_address_map_.count(candidate) != 0;
                for (const auto& target : vhci_attach_target_)
                    used = used || target.VhciAddress == candidate;
                if (!used)
                    address = candidate;
            }
            if (address == 0) {
                QXLOG_LIMITED_TAG_INFO(kTag, "[{}] attach, no available address", mode);
                refusal = JSON_CMD_RESULT_ERROR_TOO_MANY_VHCI;
            } else {
                // A slot is taken while it holds a virtual address: a device
                // whose vendor part reads 0 still occupies it.
                for (size_t i = 0; i < kAttachSlots && slot == kAttachSlots; ++i)
                    if (vhci_attach_target_[i].VhciAddress == 0)
                        slot = i;
                if (slot == kAttachSlots) {
                    QXLOG_LIMITED_TAG_INFO(kTag, "[{}] attach, too many binding device", mode);
                    refusal = JSON_CMD_RESULT_ERROR_TOO_MANY_VHCI;
                }
            }
        }
        if (refusal == 0) {
            BasicDeviceInfo& target = vhci_attach_target_[slot];
            target.Reset();
            // Reads one hexadecimal part of the id: "1234567800000005" gives vendor 0x1234,
            // product 0x5678 and stub address 5. A part that is missing or not hexadecimal is
            // logged and becomes 0, so the attach still goes on.
            auto part = [&](size_t at, size_t count, const char* field) -> unsigned long {
                // The size check is needed because substr throws when its start lies past the end,
                // and this line is outside the try block.
                const std::string digits = id.size() > at ? id.substr(at, count) : std::string();
                try {
                    return std::stoul(digits, nullptr, 16);
                } catch (const std::exception& error) {
                    QXLOG_TAG_ERROR(kTag, "std::stoi({}) failed for {}: {}", digits, field,
                                    error.what());
                    return 0;
                }
            };
            target.Vendor = static_cast<uint16_t>(part(0, 4, "Vendor"));
            target.Product = static_cast<uint16_t>(part(4, 4, "Product"));
            target.StubAddress = static_cast<uint32_t>(part(8, 8, "StubAddress"));
            target.VhciAddress = address;
            target.RenameDevice = rename_flag;
            target.NewDeviceName = name;
            // The slot answers under the id the client asked with.
            target.HardwareID = id;
            const unsigned index = static_cast<unsigned>(slot);
            // Added while mutex_device_ is held. OnAttachTimer takes the same lock, so even a very
            // short time-out cannot compare ids before the new one is stored.
            timer_id_attach_[slot] =
                timer_.add(std::chrono::duration_cast<CppTime::duration>(attach_timeout_),
                           [this, index](CppTime::timer_id fired) { OnAttachTimer(index, fired); });
            QXLOG_TAG_INFO(kTag, "[{}] attach, using address {:#08x} for {}", mode, address, id);
        }
    }
    // The refusal is sent after the lock is released, so a slow client does not hold up the
    // devices.
    if (refusal != 0) {
        QXLOG_TAG_DEBUG(kTag, "[{}] send JSON_CMD_TYPE_RETURN_VHCI_ATTACH", mode);
        SendAttachResult(id, refusal);
        QXLOG_TAG_DEBUG(kTag, "[{}] recv, failed to process packet", mode);
        return;
    }
    // Comes after the slot is complete and the lock is free, so that an event raised during the
    // call can take mutex_device_ and find its slot. Without a loaded library nothing is called,
    // and the slot ends through its timer.
    if (vhci_ctrl_.Attach)
        vhci_ctrl_.Attach(address);
}

// Compares the fired id with the slot's current one under the lock, which settles the race between
// a time-out and a bind. If timer 7 fires after its slot was taken again with timer 9, nothing
// happens.
void CUsbMgr::OnAttachTimer(unsigned index, CppTime::timer_id fired) {
    std::lock_guard<std::mutex> lock(mutex_device_);
    // A slot that completed, or was taken again, meanwhile holds another id
    // (or none): leave it alone.
    if (index >= kAttachSlots || timer_id_attach_[index] != fired)
        return;
    QXLOG_TAG_ERROR(kTag, "[{}] attach, timeout (60s)", GetServiceTypeStr());
    // Cleared first so that the slot no longer names a timer that has fired. VhciAttachTimeout
    // then runs with mutex_device_ held and must not lock it again.
    timer_id_attach_[index] = CppTime::kNoTimer;
    VhciAttachTimeout(index);
}
