/*
 * Gives FieldLink a body on platforms other than Linux, where no link can be made. Available
 * refuses with a reason, the constructor keeps that same reason in error_, and the operations do
 * nothing and report failure through false, -1 or an empty result.
 */
#ifndef __linux__

#include "support/field_link.h"

namespace quibo::testsupport {
namespace {

const char kNoFieldLink[] = "network namespaces, tc and nftables are Linux's";

}  // namespace

// Writes through why unconditionally, so the caller must pass a valid string.
bool FieldLink::Available(std::string* why) {
  *why = kNoFieldLink;
  return false;
}

FieldLink::FieldLink(const FieldLinkOptions& /*opts*/, std::string name) : name_(std::move(name)), error_(kNoFieldLink) {}

FieldLink::~FieldLink() = default;

bool FieldLink::script(const QStringList& /*args*/, QByteArray* /*out*/) { return false; }

ToolResult FieldLink::Run(const QStringList& /*cmd*/, int /*timeout_ms*/) { return {}; }

int FieldLink::SocketOnFarEnd(int /*type*/) { return -1; }

bool FieldLink::EnterFarEnd() { return false; }

bool FieldLink::Dropout(bool /*on*/) { return false; }

bool FieldLink::SetLoss(int /*pct*/) { return false; }

// -1 keeps "no counter" apart from a real count of 0 drops.
long FieldLink::RateDrops(bool /*uplink*/) { return -1; }

bool FieldLink::StartRelay(const QStringList& /*extra*/) { return false; }

bool FieldLink::waitForRelay(const char* /*line*/, int /*n*/) { return false; }

bool FieldLink::RelayDown() { return false; }

bool FieldLink::RelayUp() { return false; }

QByteArray FieldLink::RelayOutput() { return {}; }

std::string FieldLink::RelayTail(int /*n*/) { return {}; }

}  // namespace quibo::testsupport

#endif  // !__linux__
