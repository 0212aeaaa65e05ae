# The fit as it was before the steps had integer keys and each group chose
# its path, for bench/fit.R's before/after columns: steps keyed by text (the
# covariates in hex), one path for the whole fit through step_parts() (the
# routine through pmf_one_set(), or the plain convolution), and BFGS where a
# fit now takes Newton steps on the exact Hessian (INARCH). The package no
# longer has it: with_previous_path(f) runs f() with these parts swapped into
# the package's namespace, and puts the package's own back.
# Source it after library(marlinstat).

previous_path_parts <- local({
  ns <- asNamespace("marlinstat")
  own <- mget(c("step_keys", "binomial_plan", "planned_parts", "fit_objective"), envir = ns)
  # the cut-over the plan had: terms a group may have before the whole fit
  # goes through the routine
  group_terms <- 1250
  parts <- list(
    step_keys = function(model, data, covariates) {
      group <- do.call(paste, c(list(data$size, data$lag),
                                lapply(seq_len(ncol(covariates)), function(k) sprintf("%a", covariates[, k]))))
      key <- paste(data$from, data$to, group)
      if (!is.null(data$xreg) && model$gaps == "pushed")
        key[data$lag > 1] <- paste(key[data$lag > 1], which(data$lag > 1))
      list(key = key, group = group)
    },
    binomial_plan = function(x, y, n, group_key, path) {
      groups <- split(seq_along(n), factor(group_key, levels = unique(group_key)))
      terms <- sum(pmin(x, y) - pmax(0, x + y - n) + 1)
      use_convolution <- isTRUE(terms <= length(groups) *
        (group_terms + min(stats::median(n), limit("group_size_cap")) / 2))
      list(groups = groups, use_convolution = use_convolution,
           path = if (use_convolution) "convolution" else "routine")
    },
    planned_parts = function(x, y, n, alpha, beta, plan)
      step_parts(x, y, n, alpha, beta, plan$groups, plan$use_convolution),
    # no exact Hessian: the fit takes BFGS where it takes Newton steps now
    fit_objective = function(model, data, conditional, path = "auto") {
      objective <- own$fit_objective(model, data, conditional, "auto")
      objective$hessian <- NULL
      objective
    })
  # the parts read the package's internals (limit(), step_parts()) and the
  # package's own functions they replace
  for (name in names(parts)) {
    scope <- new.env(parent = ns)
    scope$own <- own
    scope$group_terms <- group_terms
    environment(parts[[name]]) <- scope
  }
  list(previous = parts, own = own)
})

with_previous_path <- function(f) {
  swap <- function(parts) for (name in names(parts)) utils::assignInNamespace(name, parts[[name]], "marlinstat")
  swap(previous_path_parts$previous)
  on.exit(swap(previous_path_parts$own))
  f()
}
