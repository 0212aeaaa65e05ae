# Comparing fits: likelihood-ratio tests of nested models, AIC and BIC,
# over the same transitions.

#' Likelihood-ratio tests between nested fits
#'
#' Compares fits of the same data by likelihood-ratio tests, each against the
#' one before it in the order given, so list them from the smallest model to
#' the largest. The fits must be of the same counts and sizes, with the same
#' kind of likelihood (all conditional or all with stationary first counts)
#' over the same transitions (the same `gaps` setting where the series has
#' gaps); otherwise it is an error.
#'
#' Nesting is checked, not assumed: each fit's model must nest the one
#' before it, as the models declare it. A model nests itself with the same
#' coefficients; the plain model is nested in the state-dependent and the
#' beta-binomial models and in itself with covariates, which nests it with
#' fewer of them; every covariate version nests the model it came from
#' (every covariate coefficient at 0, as [stats::anova.glm()] tests them);
#' with covariates it is the beta-binomial model with
#' covariates at `dispersion = 0`; the INARCH model (with or without
#' covariates) is the INGARCH model at `c = 0`; BAR(1) is BAR(p) at
#' `phi1 = 1`, and is refitted over the transitions of BAR(p), which
#' conditions on its first p counts (the table's heading says so). Fits listed the wrong way
#' round are an error that says so; so are models that do not nest (compare
#' them by [AIC()][stats::AIC()] or by their forecast scores), and nested
#' models with no chi-square law for the statistic (the plain model in the
#' threshold model, whose threshold is not identified under it).
#'
#' The statistic is twice the gain in log-likelihood (a negative gain, which
#' is rounding, is 0) on as many degrees of freedom as the larger fit has
#' more estimated coefficients (not counting aliased or `fixed` ones; a
#' threshold chosen by the fit counts); with no more of them the p-value is
#' `NA`. Where the smaller model is the edge
#' of the larger one's space (`dispersion = 0` of the beta-binomial model,
#' `c = 0` of the INGARCH model) the statistic's null law is a 50:50 mixture
#' of 0 and chi-square(1), and the p-value given is half the chi-square(1)
#' tail, as the table's heading says (so for `phi1 = 1` of BAR(2)). The plain model is the zero- and
#' size-inflated one ([bibinom_model_zibar()]) at `zero = full = 0`, a
#' corner of its space: there the p-value is the chi-bar-square tail, half
#' the chi-square(1) tail and a quarter of the chi-square(2) tail.
#'
#' @param object,... Fits from [bibinom_fit()].
#' @return A data frame of class `"anova"` with the log-likelihoods, the
#'   degrees of freedom, the likelihood-ratio statistics and their
#'   chi-square p-values.
#' @examples
#' set.seed(8)
#' x <- rbibinom_series(300, 10, 0.4, 0.6)
#' anova(bibinom_fit(x, 10), bibinom_fit(x, 10, model = "density"))
#' @export
anova.bibinom_fit <- function(object, ...) {
  fits <- c(list(object), list(...))
  if (length(fits) < 2L) stop("anova() needs at least two fits to compare")
  if (!all(vapply(fits, inherits, TRUE, "bibinom_fit"))) stop("every argument must be a fit from bibinom_fit()")
  same_data <- function(f) identical(lapply(f$series, as.vector), lapply(object$series, as.vector)) &&
    identical(f$size, object$size)
  if (!all(vapply(fits, same_data, TRUE))) stop("the fits are not of the same data")
  if (length(unique(vapply(fits, `[[`, TRUE, "conditional"))) > 1L)
    stop("the fits mix conditional and full likelihoods")
  keys <- vapply(fits, function(f) f$model$key, "")
  labels <- make.unique(keys)
  # each fit against the one before it, which it must nest; fits over
  # other transitions are refused first, unless a smaller model is to be
  # refitted over a larger one's
  declared <- c(list(NULL), lapply(seq_along(fits)[-1L], function(i) nesting(fits[[i]]$model, fits[[i - 1L]]$model)))
  refused <- Find(is.character, declared)
  if (!is.null(refused)) stop(refused, call. = FALSE)
  not_nested <- function(i, hint)
    stop(sprintf("model \"%s\" is not nested in model \"%s\"%s", labels[i - 1L], labels[i], hint), call. = FALSE)
  for (i in seq_along(fits)[-1L])
    if (is.null(declared[[i]]) && !is.null(nesting(fits[[i - 1L]]$model, fits[[i]]$model)))
      not_nested(i, "; list the fits from the smaller model to the larger")
  refits <- vapply(declared, function(nest) is.list(nest) && isTRUE(nest$refit), TRUE)
  if (!any(refits)) check_same_transitions(fits)
  for (i in seq_along(fits)[-1L])
    if (is.null(declared[[i]])) not_nested(i, ": compare non-nested models by AIC() or by their forecast scores")
  nests <- declared
  # smaller models over fewer first counts are refitted over the
  # transitions of the last model that conditions on more
  refitted <- logical(length(fits))
  if (any(refits)) {
    target <- fits[[max(which(refits))]]
    for (i in seq_len(max(which(refits)) - 1L)) {
      if (stats::nobs(fits[[i]]) == stats::nobs(target)) next
      fits[[i]] <- refit_over(fits[[i]], target)
      refitted[i] <- TRUE
    }
  }
  check_same_transitions(fits)
  df <- vapply(fits, estimated_df, 1L)
  loglik <- vapply(fits, `[[`, 0, "loglik")
  # a nested fit cannot be better; a negative difference is rounding
  statistic <- c(NA, pmax(2 * diff(loglik), 0))
  difference <- c(NA, diff(df))
  p <- ifelse(difference > 0, stats::pchisq(statistic, difference, lower.tail = FALSE), NA)
  heading <- "Likelihood-ratio tests of bounded count models\n"
  for (i in seq_along(fits)[-1L]) {
    # coefficients whose null values are the edge of their space: the
    # statistic's null law is a chi-bar-square mixture (for one, of 0 and
    # chi-square(1) half and half)
    if (refitted[i - 1L])
      heading <- c(heading, sprintf("%s refitted over the %d transitions of %s (it conditions on fewer first counts)\n",
                                    labels[i - 1L], stats::nobs(target), labels[max(which(refits))]))
    edge <- nests[[i]]$edge
    if (is.null(edge)) next
    p[i] <- edge_p_value(statistic[i], difference[i], length(edge))
    at <- nests[[i]]$at %||% paste(paste(edge, collapse = " = "), "= 0")
    heading <- c(heading, if (length(edge) == 1L)
      sprintf("%s is on the boundary: its p-value is half the chi-square(1) tail\n", at) else
      sprintf("%s is on the boundary: its p-value is the chi-bar-square tail, chi-square(%d..%d) weighted %s\n",
              at, difference[i] - length(edge), difference[i],
              paste(format(stats::dbinom(0:length(edge), length(edge), 0.5)), collapse = ", ")))
  }
  table <- data.frame(`Log lik.` = loglik, Df = df, LR = statistic, `LR Df` = difference, `Pr(>Chi)` = p,
                      check.names = FALSE, row.names = labels)
  structure(table, heading = unique(heading), class = c("anova", "data.frame"))
}

# The fit `small` refitted over the transitions in the likelihood of
# `large`, a fit of the same data that conditions on more first counts.
refit_over <- function(small, large) {
  if (!small$conditional) stop("a model that conditions on more first counts compares with conditional fits alone",
                               call. = FALSE)
  keep <- likelihood_transitions(large)
  data <- small$data
  for (name in c("from", "to", "size", "lag")) data[[name]] <- data[[name]][keep]
  data$where <- data$where[keep, , drop = FALSE]
  if (!is.null(data$xreg)) data$xreg <- data$xreg[keep, , drop = FALSE]
  blueprint <- c(small$model$blueprint, list(law = small$model$law))
  fit_model(blueprint, data, start = stats::coef(small), conditional = TRUE, control = list(), call = small$call,
            aliased = small$aliased)
}

# The p-value of a likelihood-ratio statistic on `df` degrees of freedom
# whose null puts k coefficients on the edge of their space: the
# chi-bar-square law, chi-square(df - k + j) with the binomial(k, 1/2)
# weight of j (the edge coefficients' estimates taken as uncorrelated;
# chi-square(0), the point 0, adds nothing above it). For k = df = 1, half
# the chi-square(1) tail.
edge_p_value <- function(statistic, df, k) {
  j <- 0:k
  terms <- stats::dbinom(j, k, 0.5) * stats::pchisq(statistic, pmax(df - k + j, 1), lower.tail = FALSE)
  sum(terms[df - k + j > 0])
}

# Fits compared by likelihood must have the same transitions in their
# likelihoods: a fit that restarts at gaps leaves out transitions that one
# bridging them keeps, and a model may condition on more first counts.
check_same_transitions <- function(fits) {
  counts <- vapply(fits, stats::nobs, 1L)
  transitions <- lapply(fits, function(f) {
    used <- likelihood_transitions(f)
    lapply(f$data[c("from", "to", "lag")], `[`, used)
  })
  if (length(unique(transitions)) > 1L) {
    stop(structure(class = c("marlinstat_incomparable", "error", "condition"), list(message = sprintf(paste(
      "the fits use different transitions (%s): their likelihoods are not comparable; %s"),
      paste(counts, "transitions", collapse = " against "), incomparable_hint(fits)), call = NULL)))
  }
  invisible(TRUE)
}

# What makes the fits' transitions differ: restarts at gaps, the counts
# the likelihood conditions on, or other counts.
incomparable_hint <- function(fits) {
  each <- function(what) paste(sprintf("fit %d %s", seq_along(what), what), collapse = ", ")
  restarts <- vapply(fits, function(f) restart_count(f$data), 1L)
  if (length(unique(restarts)) > 1L)
    return(sprintf(paste("%s (with gaps = \"restart\", or where a model cannot bridge them):",
                         "fit them all with gaps = \"restart\" to compare them"),
                   each(ifelse(restarts > 0, sprintf("restarts the series at %d gaps", restarts), "bridges every gap"))))
  conditioned <- vapply(fits, function(f) length(f$data$from) - stats::nobs(f), 1L)
  if (length(unique(conditioned)) > 1L)
    return(sprintf("%s (a model of order p conditions on the first p counts of each stretch)",
                   each(sprintf("conditions on %d transitions", conditioned))))
  "they are fits of other counts"
}

#' @rdname bibinom_fit_methods
#' @importFrom stats AIC BIC
#' @export
AIC.bibinom_fit <- function(object, ..., k = 2) {
  if (!is.numeric(k) || length(k) != 1L || !is.finite(k) || k < 0)
    stop("'k', the penalty per parameter, must be one finite number of at least 0", call. = FALSE)
  fits <- Filter(function(f) inherits(f, "bibinom_fit"), list(object, ...))
  if (length(fits) > 1L) check_same_transitions(fits)
  # the default method, called as if it had been dispatched
  aic <- utils::getS3method("AIC", "default")
  table <- aic(object, ..., k = k)
  if (is.data.frame(table)) rownames(table) <- call_labels(match.call())
  table
}

#' @rdname bibinom_fit_methods
#' @export
BIC.bibinom_fit <- function(object, ...) {
  fits <- Filter(function(f) inherits(f, "bibinom_fit"), list(object, ...))
  if (length(fits) > 1L) check_same_transitions(fits)
  bic <- utils::getS3method("BIC", "default")
  table <- bic(object, ...)
  if (is.data.frame(table)) rownames(table) <- call_labels(match.call())
  table
}

# The fits' expressions in a call of AIC() or BIC(), as their default
# methods label the rows.
call_labels <- function(call) {
  call$k <- NULL
  as.character(call[-1L])
}
