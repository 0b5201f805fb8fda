// The data-plane schema must be registered by the generated code alone: this file includes no
// generated header and names no message type, so only the registration at start-up can make the
// descriptor findable.

#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Returns null when no linked code registered the file, so each test asserts on the result before
// using it. The lookup key is the path as given to the protobuf compiler, directories included; a
// schema compiled from another root would not be found.
const FileDescriptor* DataPlaneFile() {
  return DescriptorPool::generated_pool()->FindFileByName("data_plane/v1/data_plane.proto");
}

// One message: its name and its fields as "number name type" entries, in declaration order.
// A repeated field's type starts with "repeated ", a message field names the message.
struct MessageCase {
  const char* name;
  std::vector<std::string> fields;
};

// Shared by GetLatencyStatsResponse and SessionLatency, which must keep identical fields. The list
// has to stay above kMessages: both are initialized at start-up in the order of their definitions,
// and kMessages copies this one.
const std::vector<std::string> kLatencyFields = {
    "1 last_rtt_ms double", "2 avg_rtt_ms double", "3 min_rtt_ms double", "4 max_rtt_ms double",
    "5 jitter_ms double",   "6 p50_ms double",     "7 p95_ms double",     "8 p99_ms double",
    "9 spike_count uint32", "10 last_spike_unix int64"};

// The position of an entry is part of the check, because entry i is compared with the i-th message
// of the schema. A new message needs its entry at the same place and a higher count in the test
// below. The map entry type of LogEntry has no row here, since it is nested and not a top-level
// message.
const std::vector<MessageCase> kMessages = {
    {"GetRecordingStateRequest", {"1 session_id string"}},
    {"GetRecordingStateResponse",
     {"1 active bool", "2 filename string", "3 started_at string", "4 reason string",
      "5 disk_free_gb double"}},
    {"SendRecordingCommandRequest", {"1 session_id string", "2 start bool"}},
    {"SendRecordingCommandResponse", {"1 accepted bool", "2 reason string"}},
    {"GetDetectionStateRequest", {"1 session_id string"}},
    {"GetDetectionStateResponse",
     {"1 present bool", "2 reason_code uint32", "3 frames_sent uint32", "4 last_sent_unix int64"}},
    {"OpenTunnelRequest", {"1 session_id string", "2 deployment_id string"}},
    {"OpenTunnelResponse", {"1 proxy_port uint32", "2 client_port uint32"}},
    {"CloseTunnelRequest", {"1 session_id string"}},
    {"CloseTunnelResponse", {}},
    {"GetTunnelStatusRequest", {"1 session_id string"}},
    {"GetTunnelStatusResponse", {"1 state string", "2 bytes_relayed uint64"}},
    {"GetLatencyStatsRequest", {"1 session_id string"}},
    {"GetLatencyStatsResponse", kLatencyFields},
    {"GetPortPoolStatusRequest", {}},
    {"PortPoolPerDeployment", {"1 deployment_id string", "2 port_count uint32"}},
    {"GetPortPoolStatusResponse",
     {"1 allocated uint32", "2 capacity uint32", "3 utilization_pct double",
      "4 oldest_allocation_unix int64", "5 per_deployment repeated PortPoolPerDeployment"}},
    {"ListActiveDeploymentsRequest", {}},
    {"ActiveDeployment",
     {"1 deployment_id string", "2 paired_clients uint32", "3 tunnel_count uint32",
      "4 last_activity_unix int64", "5 session_id uint32", "6 latency_ms double",
      "7 packet_loss double", "8 proxy_last_seen_unix int64", "9 client_last_seen_unix int64"}},
    {"ListActiveDeploymentsResponse", {"1 deployments repeated ActiveDeployment"}},
    {"StreamLogsRequest", {"1 deployment_id string", "2 since_seq uint64", "3 follow bool"}},
    {"LogEntry",
     {"1 seq uint64", "2 timestamp_ns int64", "3 level string", "4 message string",
      "5 deployment_id string", "6 fields repeated LogEntry.FieldsEntry"}},
    {"ListSessionsRequest", {"1 deployment_id string"}},
    {"SessionTunnel",
     {"1 id uint32", "2 type uint32", "3 server_port uint32", "4 state string", "5 bytes_in uint64",
      "6 bytes_out uint64", "7 pkts_in uint64", "8 pkts_out uint64"}},
    {"SessionLatency", kLatencyFields},
    {"AdminSession",
     {"1 session_id string", "2 proxy_addr string", "3 client_addr string", "4 proxy_up bool",
      "5 client_up bool", "6 paired_clients uint32", "7 connected_at int64",
      "8 latency SessionLatency", "9 tunnels repeated SessionTunnel"}},
    {"ListSessionsResponse", {"1 sessions repeated AdminSession"}},
    {"SendRTSPReconnectCommandRequest", {"1 session_id string"}},
    {"SendRTSPReconnectCommandResponse", {"1 accepted bool", "2 reason string"}},
};

// Turns a descriptor into the notation of the tables, for example "5 per_deployment repeated
// PortPoolPerDeployment". A change of number, name, type or repetition therefore shows up as a
// plain text difference.
std::string FieldText(const FieldDescriptor* f) {
  std::ostringstream out;
  out << f->number() << ' ' << f->name() << ' ';
  // Map fields also count as repeated in descriptors, which is why LogEntry's map is listed as "6
  // fields repeated LogEntry.FieldsEntry".
  if (f->is_repeated()) out << "repeated ";
  if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
    std::string full = f->message_type()->full_name();
    const std::string prefix = "data_plane.v1.";
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
    // data_plane.v1.LogEntry.FieldsEntry becomes LogEntry.FieldsEntry, keeping the outer message,
    // and a type from another package would keep its full name and stand out.
    out << (full.rfind(prefix, 0) == 0 ? full.substr(prefix.size()) : full);
  } else {
    // For scalars this is the name used in the .proto source, such as uint32. An enum field would
    // read just "enum", without saying which one.
    out << f->type_name();
  }
  return out.str();
}

TEST(DataPlaneSchema, RegisteredUnderItsPathWithPackage) {
  const FileDescriptor* file = DataPlaneFile();
  ASSERT_NE(file, nullptr) << "descriptor not registered as data_plane/v1/data_plane.proto";
  EXPECT_EQ(file->package(), "data_plane.v1");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  // The schema imports nothing, so even a well-known type such as Timestamp would fail here; times
  // are plain int64 or string fields.
  EXPECT_EQ(file->dependency_count(), 0);
}

TEST(DataPlaneSchema, MessagesInOrderWithTheirFields) {
  const FileDescriptor* file = DataPlaneFile();
  ASSERT_NE(file, nullptr);
  // Both counts are asserted before the loop, which keeps kMessages[i] within range. If a message
  // were added to one side alone, the test would stop here instead of reporting every later row as
  // shifted.
  ASSERT_EQ(file->message_type_count(), 29);
  ASSERT_EQ(kMessages.size(), 29u);
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* m = file->message_type(i);
    const MessageCase& want = kMessages[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(m->name(), want.name);
    EXPECT_EQ(m->index(), i);
    std::vector<std::string> got;
    for (int f = 0; f < m->field_count(); ++f) {
      // A proto3 "optional" field is placed in a synthetic oneof, so this catches it as well as a
      // real oneof.
      EXPECT_EQ(m->field(f)->containing_oneof(), nullptr);
      // Scalars are plain proto3 fields: no "optional", so no presence.
      if (m->field(f)->type() != FieldDescriptor::TYPE_MESSAGE) {
        // Singular message fields such as AdminSession.latency do track presence in proto3, so
        // they are left out of this check.
        EXPECT_FALSE(m->field(f)->has_presence()) << m->field(f)->name();
      }
      got.push_back(FieldText(m->field(f)));
    }
    EXPECT_EQ(got, want.fields);
    // Converting to std::string makes this a comparison of text and not of pointers. LogEntry is
    // exempt because its map field brings a nested entry message.
    if (want.name != std::string("LogEntry")) {
      EXPECT_EQ(m->nested_type_count(), 0);
    }
  }
}

TEST(DataPlaneSchema, LogEntryFieldsIsAStringMap) {
  const FileDescriptor* file = DataPlaneFile();
  ASSERT_NE(file, nullptr);
  const Descriptor* entry = file->FindMessageTypeByName("LogEntry");
  ASSERT_NE(entry, nullptr);
  // Protobuf represents a map as a repeated nested message with key as field 1 and value as field
  // 2. The test follows the field to that message and checks that it is the one nested type of
  // LogEntry.
  ASSERT_EQ(entry->nested_type_count(), 1);
  const FieldDescriptor* fields = entry->FindFieldByName("fields");
  ASSERT_NE(fields, nullptr);
  ASSERT_TRUE(fields->is_map());
  const Descriptor* map_entry = fields->message_type();
  EXPECT_EQ(map_entry, entry->nested_type(0));
  EXPECT_EQ(FieldText(map_entry->map_key()), "1 key string");
  EXPECT_EQ(FieldText(map_entry->map_value()), "2 value string");
}

TEST(DataPlaneSchema, ServiceCallsInOrder) {
  const FileDescriptor* file = DataPlaneFile();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->service_count(), 1);
  const auto* service = file->service(0);
  EXPECT_EQ(service->full_name(), "data_plane.v1.DataPlaneService");
  struct Call {
    const char* name;
    const char* request;
    const char* reply;
    bool server_streaming;
  };
  // Listed in declaration order, since the loop pairs the rows with the service's methods by
  // index. StreamLogs is the one streaming call, and it sends LogEntry messages directly instead
  // of a response wrapper.
  const Call calls[] = {
      {"OpenTunnel", "OpenTunnelRequest", "OpenTunnelResponse", false},
      {"CloseTunnel", "CloseTunnelRequest", "CloseTunnelResponse", false},
      {"GetTunnelStatus", "GetTunnelStatusRequest", "GetTunnelStatusResponse", false},
      {"GetLatencyStats", "GetLatencyStatsRequest", "GetLatencyStatsResponse", false},
      {"GetPortPoolStatus", "GetPortPoolStatusRequest", "GetPortPoolStatusResponse", false},
      {"ListActiveDeployments", "ListActiveDeploymentsRequest", "ListActiveDeploymentsResponse",
       false},
      {"StreamLogs", "StreamLogsRequest", "LogEntry", true},
      {"ListSessions", "ListSessionsRequest", "ListSessionsResponse", false},
      {"GetRecordingState", "GetRecordingStateRequest", "GetRecordingStateResponse", false},
      {"SendRecordingCommand", "SendRecordingCommandRequest", "SendRecordingCommandResponse",
       false},
      {"SendRTSPReconnectCommand", "SendRTSPReconnectCommandRequest",
       "SendRTSPReconnectCommandResponse", false},
      {"GetDetectionState", "GetDetectionStateRequest", "GetDetectionStateResponse", false},
  };
  // Must equal the number of rows in calls, or calls[i] would run past the table.
  ASSERT_EQ(service->method_count(), 12);
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* m = service->method(i);
    SCOPED_TRACE(calls[i].name);
    EXPECT_EQ(m->name(), calls[i].name);
    // Compares the short name, without the package.
    EXPECT_EQ(m->input_type()->name(), calls[i].request);
    EXPECT_EQ(m->output_type()->name(), calls[i].reply);
    EXPECT_FALSE(m->client_streaming());
    EXPECT_EQ(m->server_streaming(), calls[i].server_streaming);
  }
}

}  // namespace
