// Reading lines without building JSON trees, and the memory a receiver
// may hold for the manifests that peers send.
//
// A "send_request" is decoded straight from its line into its request: the
// entries go into a FileList one by one, each charged to the manifest
// budget before it is held, so a maximal line costs about its texts rather
// than the tree of its JSON (ten times its size) and the decoded entries
// (several hundred bytes more per entry). Lines of every other type are
// decoded by DecodeMessage, except that one holding more JSON values than
// any message of this protocol needs is refused before a tree is built.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"
#include "protocol/budget.h"
#include "protocol/message.h"

namespace drovel::protocol {

// What the entries of the manifests that this process holds may take: at
// most kManifestBudgetBytes in all and kManifestBudgetPerGroup for the
// peers of one source group. An entry is charged its packed bytes plus
// kManifestEntryCharge, which stands for what the receiving side keeps per
// entry of a segment it works through (its plan, its target's name). A
// request keeps its charge as long as any copy of it lives (the exchange,
// the receive confirmation's pending list).
inline constexpr size_t kManifestBudgetBytes = 40 * 1024 * 1024;
inline constexpr size_t kManifestBudgetPerGroup = 20 * 1024 * 1024;
inline constexpr size_t kManifestEntryCharge = 1024;
GroupBudget& ManifestBudget();

// The refusals of a request whose entries the budget cannot hold: the
// request alone needs more than one group's share, or others hold the rest.
inline constexpr std::string_view kRefusalTooLarge = "manifest too large";
inline constexpr std::string_view kRefusalBusy = "receiver busy: too many manifests held";

// The most JSON values (scalars and containers, at every depth) that a line
// of a type other than "send_request" may hold; a message of this protocol
// holds a few dozen.
inline constexpr size_t kMaxPlainLineValues = 4096;

// Decodes one line (line feed included or not) as DecodeMessage does. A
// "send_request" comes back with `request` set to what SendRequest::Decode
// of its payload would give (the same values; on failure `requestError`
// holds the same error), its entries charged to `budget` for `group`
// (nullptr: no charge); when the budget refuses, `requestRefused` is set
// and `requestError` is kRefusalTooLarge or kRefusalBusy. Its `payload`
// stays empty. Every failure of the envelope is DecodeMessage's, text
// included; a line of another type with more than kMaxPlainLineValues
// values fails with "decode message: too many values".
Result<Message> DecodeLineMessage(std::string_view line, GroupBudget* budget, const std::string& group);

// The request of a "send_request" message: the one decoded from its line,
// else SendRequest::Decode of its payload; "unexpected message: <type>" for
// any other type.
Result<SendRequest> decodeSendRequest(const Message& msg);

}  // namespace drovel::protocol
