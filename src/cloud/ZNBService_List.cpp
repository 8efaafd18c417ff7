// The computer-list reply and the reader of one computer entry.
#include <QMetaObject>

#include "core/ClientData.h"
#include "cloud/ZNBService.h"
#include "cloud/JsonReply.h"
#include "core/GlobalObjects.h"
#include "cloud/ZNBServiceShared.h"
#include "common/JsonParserHelper.h"
#include "common/Logger.h"

namespace {

using znbshared::Has;

}  // namespace

// The lock covers only the copying of the pointer. The caller shares ownership, so its list stays
// valid and unchanged even when a newer one is published meanwhile.
std::shared_ptr<const QxsListInfo> ZNBService::GetServerList() const {
    std::lock_guard<std::mutex> lock(list_mutex_);
    return server_list_;
}

// The serial is compared and the list stored under one hold of the lock, so two publishers cannot
// interleave. On false the current list is left as it was, and the caller should treat its own
// list as belonging to an ended sign-in.
bool ZNBService::PublishListOf(uint64_t signIn, std::shared_ptr<const QxsListInfo> list) {
    std::lock_guard<std::mutex> lock(list_mutex_);
    if (signIn != sign_in_serial_.load())
        return false;
    server_list_ = std::move(list);
    return true;
}

// There are two ways in. While a list reply is being read, the summary goes straight into the list
// under construction, which no reader has yet; otherwise it is added to the published list.
void ZNBService::AppendSummary(const QxsInstanceInfo& summary) {
    if (building_list_) {
        building_list_->instances.push_back(summary);
        return;
    }
    // A token reply: readers may hold the published list, so the summary
    // goes into a copy that becomes the current list.
    std::shared_ptr<const QxsListInfo> current = GetServerList();
    // With no published list there is nothing to extend, and the summary is dropped.
    if (!current)
        return;
    // The copy keeps the sign_in of the list it came from, which is the serial checked when it is
    // published.
    auto copy = std::make_shared<QxsListInfo>(*current);
    copy->instances.push_back(summary);
    // Not when the account signed out meanwhile: its list stays gone.
    PublishListOf(current->sign_in, std::move(copy));
}

// The caller passes the serial of the sign-in it acts for. It is checked only once the request
// lock is held, because the wait for that lock can outlast the sign-in.
void ZNBService::QxsListAPI(uint64_t signIn) {
    std::lock_guard<IoMutex> lock(request_mutex_);
    if (signIn != SignInSerial()) {
        LOG_INFO("QxsListAPI: the sign-in that asked for the list has ended");
        return;
    }
    // Noted before dispatch, because the reply handler compares this serial with the current one
    // and stamps it on the new list.
    list_sign_in_ = signIn;
    PrepareRequest(RequestKind::kQxsList, "QxsListAPI", kAuthBearer);
    DispatchRequest(RequestKind::kQxsList);
}

void ZNBService::HandleQxsListAPIResult(const QJsonObject& reply, int code) {
    // Only 20200 carries a list. Other codes below 40000 are thrown as text, so 30000 gives
    // "Unexpected error30000", while 40000 and above go to the common error handling.
    if (code != 20200) {
        if (code < 40000)
            throw std::string("Unexpected error") + std::to_string(code);
        HandleErrorResult(reply, code);
        return;
    }
    if (Has(reply, "commands") && Has(reply.value("commands").toObject(), "update_policy"))
        CallMainWindow(Qt::QueuedConnection, [](IServiceHost& w) { w.PolicyQxc(); });
    if (!Has(reply, "data"))
        return;
    // This early check saves reading a useless reply. It does not replace the one in
    // PublishListOf, since the sign-out can also come while the entries are being parsed.
    if (list_sign_in_ != SignInSerial()) {
        // The account signed out while the request was under way: its
        // computers must not reach the next account.
        LOG_INFO("HandleQxsListAPIResult: list of an ended sign-in dropped");
        return;
    }

    ReleaseServerList();
    // This must be set before the server arrays are parsed: ParseServerArray and AppendSummary
    // both test building_list_ to decide where their results go.
    building_list_ = std::make_shared<QxsListInfo>();
    building_list_->sign_in = list_sign_in_;
    const QJsonObject data = reply.value("data").toObject();
    for (const auto& v : data.value("tags").toArray()) {
        const QJsonObject tag = v.toObject();
        TagInfo info;
        // An id that is no number in range is no tag any entry can name.
        const std::optional<uint32_t> id = JsonInteger<uint32_t>(tag.value("tag_id"));
        if (!id)
            continue;
        info.tag_id = *id;
        info.tag_name = JsonText(tag.value("tag_name"));
        info.manageable = tag.value("manageable").toBool();
        building_list_->tags.emplace(info.tag_id, info);
    }
    if (Has(data, "servers"))
        ParseServerArray(data.value("servers").toArray(), kServerKindOwn);
    if (Has(data, "shared_servers"))
        ParseServerArray(data.value("shared_servers").toArray(), kServerKindShared);
    if (Has(data, "oobe")) {
        const QJsonObject oobe = data.value("oobe").toObject();
        building_list_->oobe_instruction = JsonText(oobe.value("instruction"));
        building_list_->oobe_link = JsonText(oobe.value("link"));
    }
    // From here the list is read-only and building_list_ is empty again, so a later AppendSummary
    // works on a copy of the published list and not on this object.
    std::shared_ptr<const QxsListInfo> list = std::move(building_list_);
    building_list_.reset();
    if (!PublishListOf(list_sign_in_, list)) {
        LOG_INFO("HandleQxsListAPIResult: list of an ended sign-in dropped");
        return;
    }
    // The client data and the main window learn of the list only after it was accepted, so neither
    // sees the computers of an ended sign-in.
    if (auto store = GetClientData().lock())
        store->UpdateServers(list->servers);
    // Handed to the main window's thread, where the window announces it.
    CallMainWindow(Qt::QueuedConnection,
                   [list](IServiceHost& w) { w.EmitRefreshQxsListDone(list); });
}

// Returns false only for an empty array. An element that is not an object is read as an empty one
// and still yields a record.
bool ZNBService::ParseServerArray(const QJsonArray& array, int listKind) {
    if (array.isEmpty())
        return false;
    for (const auto& element : array) {
        auto record = std::make_shared<ST_SERVERBASE>(listKind);
        // The 2 leaves out the version, address and interface fields, which are read only for 0.
        // The call also appends the summary, so while a list is being built, servers and instances
        // grow in step, one of each per element.
        ParseServerEntry(element.toObject(), *record, 2, false);
        if (building_list_)
            building_list_->servers.push_back(record);
    }
    return true;
}

// Fills the caller's record and a shorter summary from the same entry. Most fields are touched
// only when their key is present, so the record keeps its earlier value for a missing key; the
// branches that set a value for a missing key are the exceptions to watch.
void ZNBService::ParseServerEntry(const QJsonObject& entry, ST_SERVERBASE& record, int listEntry,
                                  bool gatewayRelay) {
    QxsInstanceInfo summary;
    if (Has(entry, "name"))
        record.name = summary.name = JsonText(entry.value("name"));
    if (Has(entry, "host_name"))
        record.host_name = summary.host_name = JsonText(entry.value("host_name"));
    if (Has(entry, "dev_uuid"))
        record.dev_uuid = summary.dev_uuid = JsonText(entry.value("dev_uuid"));
    if (Has(entry, "capability")) {
        bool ok = false;
        // Decimal text can carry all 64 bits, which a JSON number held as a double cannot. Text
        // that does not parse gives 0.
        const qulonglong n = entry.value("capability").toString().toULongLong(&ok, 10);
        record.capability = ok ? n : 0;
    }
    if (Has(entry, "capability_hex"))
        record.capability_hex = summary.capability_hex = JsonText(entry.value("capability_hex"));

    if (Has(entry, "online")) {
        summary.online = entry.value("online").toBool();
        // The record uses 1 for online and 2 for offline. A missing key leaves the field alone, so
        // absence stays distinct from offline.
        record.online = summary.online ? 1 : 2;
    }
    if (Has(entry, "connected")) {
        summary.connected = entry.value("connected").toBool();
        record.connected = summary.connected ? 1 : 0;
    } else {
        // Here a missing key counts as not connected, unlike online above.
        record.connected = 0;
    }

    if (Has(entry, "os_logon"))
        record.os_logon = entry.value("os_logon").toBool() ? 1 : 0;
    if (Has(entry, "os_logon_info")) {
        const QJsonObject logon = entry.value("os_logon_info").toObject();
        if (Has(logon, "logon_now"))
            record.logon_now = logon.value("logon_now").toBool() ? 1 : 0;
        if (Has(logon, "domain"))
            record.logon_domain = JsonText(logon.value("domain"));
        if (Has(logon, "user"))
            record.logon_user = JsonText(logon.value("user"));
        summary.os_logon_info = logon;
    } else {
        // Since a reported state is 0 or 1, -2 tells that the entry had no logon information at
        // all.
        record.logon_now = -2;
    }

    if (Has(entry, "os_version"))
        record.os_version = JsonText(entry.value("os_version"));
    if (Has(entry, "os")) {
        const int os = entry.value("os").toInt();
        // The record keeps the low 16 bits and the summary only the low 8: a value of 258 is
        // stored as 258 in the record and as 2 in the summary.
        record.os = static_cast<int16_t>(os & 0xffff);
        summary.os = static_cast<uint8_t>(os & 0xff);
    }
    if (Has(entry, "qxs_type")) {
        record.qxs_type = entry.value("qxs_type").toInt() & 0xffff;
        summary.list_kind = record.kind;
    }

    // The array form wins over the single tag_id. Each element adds one id to both lists, with 0
    // for one that cannot be read, so the positions in the two lists match.
    if (Has(entry, "tag_ids")) {
        for (const auto& v : entry.value("tag_ids").toArray()) {
            bool ok = false;
            const qulonglong id = v.toString().toULongLong(&ok, 10);
            record.tag_ids.push_back(ok ? id : 0);
            summary.tag_ids.push_back(JsonIntegerOr<int32_t>(v, 0));
        }
    } else if (Has(entry, "tag_id") && !entry.value("tag_id").isNull()) {
        const QJsonValue id = entry.value("tag_id");
        record.tag_ids.push_back(JsonIntegerOr<uint64_t>(id, 0));
        summary.tag_ids.push_back(JsonIntegerOr<int32_t>(id, 0));
    }

    if (Has(entry, "extra_info")) {
        const QJsonObject extra = entry.value("extra_info").toObject();
        // This runs after the entry's own "os" and replaces it in the record; the summary keeps
        // the earlier value.
        if (Has(extra, "os"))
            record.os = static_cast<int16_t>(extra.value("os").toInt() & 0xffff);
        if (Has(extra, "capability"))
            record.extra_capability =
                static_cast<uint8_t>(extra.value("capability").toInt() & 0xff);
        if (Has(extra, "force_auth"))
            record.force_auth = static_cast<uint8_t>(extra.value("force_auth").toInt() & 0xff);
        if (Has(extra, "domain"))
            for (const auto& d : extra.value("domain").toArray())
                record.domains.push_back(JsonText(d));
        if (Has(extra, "hw_info"))
            ReadHardwareInfo(extra.value("hw_info").toObject(), record.hw_info);
    }
    if (Has(entry, "access_permission"))
        record.access_permission = summary.access_permission =
            entry.value("access_permission").toInt();

    // Only a caller passing 0 gets these fields. The port is read only together with a public
    // address, so a port on its own is ignored.
    if (listEntry == 0) {
        if (Has(entry, "version"))
            record.version = summary.version = JsonText(entry.value("version"));
        if (Has(entry, "pub_ip")) {
            record.pub_ip = JsonText(entry.value("pub_ip"));
            if (Has(entry, "port"))
                record.port = JsonIntegerOr<int32_t>(entry.value("port"), 0);
        }
        if (Has(entry, "relay_interface")) {
            NetInterfaceInfo relay;
            ReadNetworkInterface(entry.value("relay_interface").toObject(), relay, true,
                                 gatewayRelay);
            // The relay is added before the network interfaces, so it comes first among those this
            // call appends.
            record.interfaces.push_back(relay);
        }
        if (Has(entry, "network_interfaces")) {
            for (const auto& v : entry.value("network_interfaces").toArray()) {
                NetInterfaceInfo network;
                ReadNetworkInterface(v.toObject(), network, false, false);
                record.interfaces.push_back(network);
            }
        }
        if (Has(entry, "spid"))
            record.spid = JsonText(entry.value("spid"));
    }
    if (Has(entry, "share_token"))
        record.share_token = summary.share_token = JsonText(entry.value("share_token"));
    if (Has(entry, "note"))
        record.note = JsonText(entry.value("note"));

    // Must stay last: the summary is stored as a copy, so a field set after this call would not
    // reach the list.
    AppendSummary(summary);
}
