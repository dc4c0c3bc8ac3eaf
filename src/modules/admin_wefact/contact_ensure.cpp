// The contact commands of one company: overview, review, ensure through the
// company's journal, and finding, reconciling or resuming the original
// resolution after a lost answer, never causing a second add at the supplier.
#include "modules/admin_wefact/admin_wefact.hpp"
#include "state/config.hpp"

namespace admin_wefact::contact_ensure {

namespace {

// Each per-company route starts from this path; for company 42 it gives
// "/admin/wefact/companies/42", and prepare appends the resolution routes to it.
std::string company_path(std::int64_t company) { return "/admin/wefact/companies/" + std::to_string(company); }

// The kept review document ("data" of what review-contact printed), read
// from --input and checked; the document itself is wiped at once.
Result<json::Value> read_review(const modules::PrepareInput& in, std::int64_t company, bool fresh) {
    // An empty --input is refused, so ensure-contact and resume-contact cannot run without a kept
    // review.
    const std::string input = inventory::string_flag(in.leaf, "input");
    if (input.empty()) return invalid();
    // The input is read with a 1 MiB bound and held in an ErasedDocument, so the raw document is
    // wiped when this function returns, on every path.
    config::ErasedDocument document(TRY(config::input_body_bounded(in.input, input, {}, config::kInputBound1MiB)));
    const json::Value* data = (*document).find("data");
    if (!(*document).is_object() || data == nullptr) return invalid();
    // Only the "data" member is passed on. contact_review checks it against this company with
    // fresh as given (false from ensure-contact, true from resume-contact), and its result is what
    // the callers use.
    return contact_review(*data, company, fresh);
}

// The body that sends a reviewed state: the company twice, its reviewed
// version and the review's proof. The checked review is wiped once read.
json::Value reviewed_body(std::int64_t company, json::Value review) {
    // Holding the review in an ErasedDocument wipes it when this returns, after the three members
    // below have been copied into the body.
    config::ErasedDocument checked(std::move(review));
    json::Value body = json::Value::object();
    // company_id and confirm_company_id carry the same value, which is how the body names the
    // company twice.
    body.set("company_id", json::Value(company));
    body.set("confirm_company_id", json::Value(company));
    body.set("company_version", (*checked)["company"]["version"]);
    body.set("reviewed_at", (*checked)["reviewed_at"]);
    body.set("review_token", (*checked)["review_token"]);
    return body;
}

// The reconcile document: only its six members, naming this company and
// resolution and promising no supplier mutation. Gives the company version.
Result<std::string> reconcile_document(const json::Value& document, std::int64_t company,
                                       const std::string& resolution) {
    static constexpr std::string_view kMembers[] = {"confirm_resolution_id",      "confirm_company_id",
                                                    "confirm_no_supplier_mutation", "company_version",
                                                    "verified_remote_identifier", "supplier_receipt_reference"};
    // A non-object is refused before its members are walked.
    if (!document.is_object()) return invalid();
    // Each member name must be one of the six. A document with any other member, for example an
    // added "note", is refused as a whole rather than having that member dropped, because the
    // document itself becomes the request body.
    for (const auto& member : document.as_object()) {
        bool known = false;
        for (const std::string_view name : kMembers) known = known || member.first == name;
        if (!known) return invalid();
    }
    // The resolution must be a string equal to the one from the command line, so a document
    // written for another resolution cannot be sent under this one.
    const json::Value* confirm_resolution = document.find("confirm_resolution_id");
    if (confirm_resolution == nullptr || !confirm_resolution->is_string() ||
        confirm_resolution->as_string() != resolution)
        return invalid();
    const json::Value* confirm_company = document.find("confirm_company_id");
    if (confirm_company == nullptr || !confirm_company->is_number() || confirm_company->as_int64() != company)
        return invalid();
    // The promise must be the JSON value true; false, or the string "true", is refused.
    const json::Value* no_mutation = document.find("confirm_no_supplier_mutation");
    if (no_mutation == nullptr || !no_mutation->is_bool() || !no_mutation->as_bool()) return invalid();
    // company_version is required and checked by version(); its text is returned and becomes the
    // If-Match header.
    std::string company_version = TRY(version(document.find("company_version")));
    // The two optional members are checked only when present. Their values are not kept here,
    // because the whole document is sent as it stands.
    if (const json::Value* verified = document.find("verified_remote_identifier")) TRY(number(verified, false));
    if (const json::Value* reference = document.find("supplier_receipt_reference"))
        TRY(label(reference, 1000, false));
    return company_version;
}

}  // namespace

Status prepare(std::string_view verb, const modules::PrepareInput& in, WeFactPlan& plan) {
    const inventory::Matches& leaf = in.leaf;
    const std::vector<std::string>& args = in.arguments;
    WeFactAction& action = plan.action;
    // This is read for every verb. The reconcile and resume branch refuses --dry-run and then sets
    // it back to false.
    plan.dry_run = inventory::boolean_flag(leaf, "dry-run");

    if (verb == "overview") {
        // overview takes no arguments and sends no body.
        if (!args.empty()) return invalid();
        action.kind = Kind::Overview;
        plan.method = "GET";
        plan.path = "/admin/wefact";
        return ok_status();
    }
    if (verb == "review-contact") {
        if (args.size() != 1) return invalid();
        // The single argument is the company, and the body carries only its id. direct sends the
        // review as one plain request instead of passing it through the mutation pipeline.
        action.company_id = TRY(id(args[0], false));
        json::Value body = json::Value::object();
        body.set("company_id", json::Value(action.company_id));
        action.kind = Kind::ReviewContact;
        plan.body = std::move(body);
        plan.method = "POST";
        plan.path = "/admin/wefact/contact-review";
        plan.direct = true;
        return ok_status();
    }
    if (verb == "ensure-contact") {
        // The company comes only from --confirm-company, and positional arguments are refused.
        action.company_id = TRY(id(inventory::string_flag(leaf, "confirm-company"), false));
        if (!args.empty()) return invalid();
        // fresh is false here; resume-contact asks for true.
        json::Value review = TRY(read_review(in, action.company_id, false));
        // The If-Match header has to be taken before the next line, because reviewed_body takes
        // the review by move and wipes it.
        plan.headers["If-Match"] = std::string(review["company"]["version"].as_string());
        plan.body = reviewed_body(action.company_id, std::move(review));
        action.kind = Kind::EnsureContact;
        plan.method = "POST";
        plan.path = "/admin/wefact/contact-ensure";
        return ok_status();
    }
    if (verb == "contact-status" || verb == "contact-resolution") {
        // contact-status takes only the company and reads its current resolution.
        // contact-resolution takes the company and a resolution uuid and reads that resolution.
        const bool one = verb == "contact-resolution";
        if (args.size() != (one ? 2U : 1U)) return invalid();
        action.company_id = TRY(id(args[0], false));
        action.kind = Kind::ContactResolution;
        plan.method = "GET";
        if (one) {
            action.resolution_id = TRY(uuid(args[1]));
            plan.path = company_path(action.company_id) + "/contact-resolutions/" + *action.resolution_id;
        } else {
            plan.path = company_path(action.company_id) + "/contact-resolution";
        }
        return ok_status();
    }

    // reconcile-contact and resume-contact: the exact company and resolution
    // named twice, an explicit --yes, and one send that nothing repeats.
    if (args.size() != 2) return invalid();
    action.company_id = TRY(id(args[0], false));
    const std::string resolution = TRY(uuid(args[1]));
    action.resolution_id = resolution;
    // The confirmation is compared with the id as printed again by std::to_string, so it must be
    // in canonical form: for argument 42, "--confirm-company 042" is refused.
    if (inventory::string_flag(leaf, "confirm-company") != std::to_string(action.company_id)) return invalid();
    // In the same way, the resolution confirmation must match the text that uuid() returned.
    if (inventory::string_flag(leaf, "confirm-resolution") != resolution) return invalid();
    // --yes is required and --dry-run is refused, so these recoveries are never previewed.
    if (!inventory::boolean_flag(leaf, "yes") || inventory::boolean_flag(leaf, "dry-run")) return invalid();
    // --wait and --idempotency-key are refused, because the request is sent once with nothing that
    // repeats it.
    if (inventory::boolean_flag(leaf, "wait") || !inventory::string_flag(leaf, "idempotency-key").empty())
        return invalid();
    plan.dry_run = false;
    plan.method = "POST";
    const std::string base = company_path(action.company_id) + "/contact-resolutions/" + resolution + "/actions/";

    if (verb == "reconcile-contact") {
        const std::string input = inventory::string_flag(leaf, "input");
        if (input.empty()) return invalid();
        // reconcile-contact reads its own document from --input with the same 1 MiB bound. The
        // document is wiped when the scope ends unless it has been released.
        config::ErasedDocument document(
            TRY(config::input_body_bounded(in.input, input, {}, config::kInputBound1MiB)));
        // The checked document gives the company version that becomes the If-Match value.
        plan.headers["If-Match"] = TRY(reconcile_document(*document, action.company_id, resolution));
        // The checked document itself is released into the body, which is why it may hold only the
        // six known members.
        plan.body = document.release();
        action.kind = Kind::ReconcileContact;
        plan.path = base + "reconcile";
        plan.direct = true;
        return ok_status();
    }
    // resume-contact rebuilds the reviewed body from a review checked with fresh set to true. It
    // then adds the resolution and the promise that no earlier dispatch took place.
    json::Value review = TRY(read_review(in, action.company_id, true));
    plan.headers["If-Match"] = std::string(review["company"]["version"].as_string());
    json::Value body = reviewed_body(action.company_id, std::move(review));
    body.set("confirm_resolution_id", json::Value(resolution));
    body.set("confirm_no_previous_dispatch", json::Value(true));
    plan.body = std::move(body);
    action.kind = Kind::ResumeContact;
    plan.path = base + "resume";
    // With first_dispatch set, execute first fetches the capability list. It sends the request
    // only if the resume operation is enabled as a POST on this route, and then sends it once with
    // no retry.
    plan.first_dispatch = true;
    return ok_status();
}

}  // namespace admin_wefact::contact_ensure
