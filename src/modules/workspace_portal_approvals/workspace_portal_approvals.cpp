/*
 * Builds the portal-approvals group with its get and reapprove leaves, each taking WORKSPACE and
 * ORIGINAL-INTENT. Only reapprove carries the version and the two confirmation flags that
 * prepare_plan reads and checks.
 */
#include "modules/workspace_portal_approvals/workspace_portal_approvals.hpp"

namespace workspace_portal_approvals {

cli::Command command() {
    cli::Command group("portal-approvals", "Inspect or explicitly renew original browser maintenance tasks");
    group.require_subcommand();

    // WORKSPACE ORIGINAL-INTENT per occurrence.
    cli::Command get("get", "Read the original browser approval and its tasks");
    get.set_args_unbounded(2);
    group.add(std::move(get));

    cli::Command reapprove("reapprove", "Explicitly renew the original browser approval");
    reapprove.set_args_unbounded(2);
    reapprove.add_flag(cli::Flag::text("version", "Current approval ETag from a preceding get"));
    reapprove.add_flag(cli::Flag::text("confirm-workspace", "Confirm the exact Workspace ID"));
    reapprove.add_flag(cli::Flag::text("target-account", "Confirm the actual target company ID"));
    group.add(std::move(reapprove));
    return group;
}

}  // namespace workspace_portal_approvals
