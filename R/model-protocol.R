#' Models for bounded count series
#'
#' Every model that [bibinom_fit()] fits is the same transition law with
#' other thinning probabilities at each step: given \eqn{X_{t-1} = x},
#' \deqn{X_t = J + K, \quad J \sim Bin(x, \alpha_t), \quad K \sim Bin(n - x,
#'   \beta_t),}{X[t] = J + K, J ~ Bin(x, alpha[t]), K ~ Bin(n - x, beta[t]),}
#' with \eqn{J} and \eqn{K} independent: each of the \eqn{x} units in the state
#' stays there with probability \eqn{\alpha_t}{alpha[t]}, each of the others
#' enters it with probability \eqn{\beta_t}{beta[t]}. The step's law is
#' [dbibinom()] with `prob` \eqn{= \beta_t / (1 - \alpha_t + \beta_t)}{=
#' beta[t] / (1 - alpha[t] + beta[t])} and `assoc` \eqn{= (\alpha_t -
#' \beta_t) / (1 - \alpha_t + \beta_t)}{= (alpha[t] - beta[t]) / (1 -
#' alpha[t] + beta[t])}. The models differ in how the thinning probabilities
#' are formed (\eqn{u_{t-1} = x_{t-1} / n}{u[t-1] = x[t-1] / n} is the previous
#' proportion):
#'
#' * `"bar"`, the binomial AR(1) model of McKenzie (1985): constant
#'   \eqn{\alpha = (p + a) / (1 + a)}{alpha = (p + a) / (1 + a)} and
#'   \eqn{\beta = p / (1 + a)}{beta = p / (1 + a)}, coefficients `prob`
#'   (\eqn{p}) and `assoc` (\eqn{a}), with \eqn{0 \le p \le 1}{0 <= p <= 1} and
#'   \eqn{a \ge \max(-p, p - 1)}{a >= max(-p, p - 1)}. The series is
#'   stationary with marginal \eqn{Bin(n, p)} and autocorrelation
#'   \eqn{\rho^h}{rho^h}, \eqn{\rho = a / (1 + a)}{rho = a / (1 + a)}.
#' * `"bar"` with `xreg`: \eqn{logit(p_t) = \gamma_0 + z_t' \gamma}{logit(p[t])
#'   = gamma0 + z[t]' gamma}, where \eqn{z_t}{z[t]} is row \eqn{t} of `xreg`
#'   (the transition into time \eqn{t} uses row \eqn{t}), and a constant
#'   `assoc`; coefficients `(Intercept)`, the column names of `xreg`, and
#'   `assoc`. The space is \eqn{a > -1} with \eqn{a \ge \max(-p_t, p_t - 1)}{a
#'   >= max(-p[t], p[t] - 1)} at every step of the data: a negative
#'   association is bounded by the most extreme \eqn{p_t}{p[t]}. The optimiser
#'   works on \eqn{\log(1 + a)}{log(1 + a)} and never leaves that space.
#' * `"density"`, state-dependent thinning (Weiss and Pollett 2014):
#'   \eqn{logit(\alpha_t) = \alpha_0 + \alpha_1 u_{t-1}}{logit(alpha[t]) =
#'   alpha0 + alpha1 u[t-1]} and \eqn{logit(\beta_t) = \beta_0 + \beta_1
#'   u_{t-1}}{logit(beta[t]) = beta0 + beta1 u[t-1]}, coefficients `alpha0`,
#'   `alpha1`, `beta0`, `beta1`; `alpha1 = beta1 = 0` is the plain model.
#' * `"betabinomial"`, the beta-binomial AR(1) model (Weiss and Kim 2014):
#'   at each step the two thinning probabilities are drawn afresh and
#'   independently from beta laws with means \eqn{\alpha}{alpha} and
#'   \eqn{\beta}{beta} of the plain model and the same intra-class
#'   correlation \eqn{\phi}{phi}, so \eqn{J} and \eqn{K} are beta-binomial;
#'   coefficients `prob`, `assoc` and `dispersion` (\eqn{\phi}{phi} in
#'   \eqn{[0, 1)}). `dispersion = 0` is the plain model exactly, and an
#'   estimate of 0 is legitimate: the plain model fits as well. The marginal
#'   mean is still `size * prob`, with more variance than the binomial.
#' * `"betabinomial"` with `xreg`: \eqn{logit(p_t) = \gamma_0 + z_t'
#'   \gamma}{logit(p[t]) = gamma0 + z[t]' gamma} as for `"bar"` with `xreg`,
#'   with constant `assoc` and `dispersion`; coefficients `(Intercept)`, the
#'   columns of `xreg`, `assoc`, `dispersion`.
#' * `"inarch"`, the binomial INARCH(1) model (Weiss and Pollett 2014;
#'   Ristić, Weiss and Janjić 2016): \eqn{X_t \mid X_{t-1} \sim Bin(n, a + b
#'   u_{t-1})}{X[t] | X[t-1] ~ Bin(n, a + b u[t-1])}, that is \eqn{\alpha_t =
#'   \beta_t = a + b u_{t-1}}{alpha[t] = beta[t] = a + b u[t-1]}, coefficients
#'   `a` and `b` with \eqn{0 < a < 1} and \eqn{0 < a + b < 1} (a negative `b`
#'   is allowed).
#' * `"inarch"` with `xreg`: \eqn{X_t \sim Bin(n, p_t)}{X[t] ~ Bin(n,
#'   p[t])} with \eqn{p_t = (1 - b) \pi_t + b u_{t-1}}{p[t] = (1 - b) pi[t] +
#'   b u[t-1]} and \eqn{logit(\pi_t) = \gamma_0 + z_t' \gamma}{logit(pi[t]) =
#'   gamma0 + z[t]' gamma}; coefficients `(Intercept)`, the columns of
#'   `xreg`, and `b` (\eqn{b < 1}, every \eqn{p_t}{p[t]} in \eqn{(0, 1)}).
#'   Without covariates, \eqn{\pi = a / (1 - b)}{pi = a / (1 - b)}.
#' * `"ingarch"` with `xreg`: \eqn{p_t = (1 - b - c) \pi_t + b u_{t-1} + c
#'   p_{t-1}}{p[t] = (1 - b - c) pi[t] + b u[t-1] + c p[t-1]}, \eqn{logit(\pi_t)}{logit(pi[t])}
#'   linear in the covariates as for `"inarch"`, and \eqn{p} at the first
#'   count of a stretch its \eqn{\pi}{pi}; coefficients `(Intercept)`, the
#'   columns of `xreg`, `b` and `c` (see [bibinom_model_ingarch()] for the
#'   space and the forecasts, which take `newxreg`).
#' * `"bar"` with `order = p` (\eqn{p \ge 2}{p >= 2}), the binomial AR(p)
#'   model of Weiss (2009): \eqn{P(X_t = y \mid past) = \sum_{i=1}^p \phi_i
#'   P_1(y \mid X_{t-i})}{P(X[t] = y | past) = sum_i phi_i P1(y | X[t-i])},
#'   where \eqn{P_1} is the plain model's one-step law with `prob` and `assoc`
#'   and the weights \eqn{\phi_i \ge 0}{phi_i >= 0} sum to 1 (each count
#'   copies the thinning of one of the last \eqn{p}, chosen with these
#'   probabilities). Coefficients `prob`, `assoc`, `phi1`, ...,
#'   `phi<p-1>` (\eqn{\phi_p = 1 - \sum \phi_i}{phi_p = 1 - sum phi_i});
#'   the optimiser works on the plain model's logits and angles whose
#'   squared sines and cosines make the weights, so that a weight of 0 or 1
#'   is a point it can reach (flagged as on the boundary). The likelihood conditions on the first \eqn{p} counts of
#'   each stretch (those transitions are kept in the data, with no
#'   contribution, and `nobs()` leaves them out); a gap is bridged through
#'   the joint law of the last \eqn{p} counts given the observed ones (see
#'   Missing values). Forecasts are exact, through the joint law of the last \eqn{p}
#'   counts, where \eqn{(n + 1)^{p + 1} \le 10^7}{(n + 1)^(p + 1) <= 1e7};
#'   beyond that an error points to [simulate()]. Simulation takes the
#'   counts before the first as equal to it.
#' * `"setbar"`, the self-exciting threshold binomial AR(1) model (Möller et
#'   al. 2016): the plain model in two regimes by the previous count against
#'   a threshold, chosen by profile likelihood; see [bibinom_model_setbar()].
#' * `"ingarch"`, the binomial INGARCH(1, 1) model (Ristić, Weiss and Janjić
#'   2016): \eqn{X_t \sim Bin(n, p_t)}{X[t] ~ Bin(n, p[t])} with \eqn{p_t = a
#'   + b u_{t-1} + c p_{t-1}}{p[t] = a + b u[t-1] + c p[t-1]}; see
#'   [bibinom_model_ingarch()].
#'
#' Each model is an object of class `"bibinom_model"`, made by
#' `bibinom_model_bar()`, `bibinom_model_density()`, `bibinom_model_inarch()`
#' or `bibinom_model_betabinomial()` and passed to [bibinom_fit()] or
#' [rbibinom_model()] as `model` (or named by its string, as
#' [stats::family] objects are). Bound to the data, it owns its law: the
#' coefficient names, an unconstrained scale with the Jacobian of the map to
#' the coefficients, the thinning probabilities of each step with their
#' derivatives, moment start values, and the law of one step (its row of
#' transition probabilities, distribution function, draws, mean, variance and
#' likelihood contributions with their gradients); and it declares what it can
#' do: bridge gaps exactly, give h-step laws in closed form, give a stationary
#' or first-count law. The fitting engine, forecasts, simulation and every
#' method of the fit are written once over it.
#'
#' Missing values: every model bridges a gap by default (`gaps = "bridge"`
#' in [bibinom_fit()]), so that fits of one series use the same transitions
#' and their likelihoods compare. The plain model without `xreg` does so in
#' closed form: across \eqn{k} missing steps the transition is the \eqn{(k +
#' 1)}-step law, the same distribution with \eqn{\rho}{rho} replaced by
#' \eqn{\rho^{k+1}}{rho^(k+1)}. The other models whose step depends only on
#' the previous count (with covariates too) push the one-step law through
#' the missing steps, the product of each step's transition matrix with that
#' step's covariates (up to size 300). The INGARCH model carries the law of
#' its success probability given the observed counts through the gap and
#' beyond (see [bibinom_model_ingarch()]), and the BAR(p) model the joint law
#' of its last \eqn{p} counts, until \eqn{p} counts in a row are observed
#' again. Each is exact; where a gap would cost more than a named limit, the
#' fit says so in a warning and restarts the series there, as `gaps =
#' "restart"` does at every gap (the transitions that touch the missing
#' values are left out, and the next observed count starts a new stretch).
#'
#' @name bibinom_models
#' @references
#' McKenzie, E. (1985). Some simple models for discrete variate time series.
#' *Water Resources Bulletin* 21(4), 645--650.
#'
#' Weiss, C. H. and Pollett, P. K. (2014). Binomial autoregressive processes
#' with density-dependent thinning. *Journal of Time Series Analysis* 35(2),
#' 115--132.
#'
#' Ristić, M. M., Weiss, C. H. and Janjić, A. D. (2016). A binomial integer-valued
#' ARCH model. *The International Journal of Biostatistics* 12(2).
#'
#' Weiss, C. H. (2009). A new class of autoregressive models for time series
#' of binomial counts. *Communications in Statistics -- Theory and Methods*
#' 38(4), 447--460.

#' @param order For `bibinom_model_bar()`: the order \eqn{p} of the BAR(p)
#'   model, a whole number; 1 (the default) is the plain model exactly.
#' @param ... Not used.
#' @return An object of class `"bibinom_model"`.
#' @seealso [bibinom_fit()], [rbibinom_model()]
#' @examples
#' set.seed(1)
#' x <- rbibinom_series(200, 10, 0.3, 0.5)
#' # a model by its constructor or by its name
#' fit <- bibinom_fit(x, 10, model = bibinom_model_inarch())
#' coef(fit)
#' identical(coef(fit), coef(bibinom_fit(x, 10, model = "inarch")))
#' bibinom_model_density()
NULL

# A model before it meets the data: its name, label and capabilities, the
# law of its steps, and `build(data)`, which returns the parts that depend
# on the data. `with_xreg` is the model that takes covariates in its place
# (NULL where covariates are not allowed). Capabilities: `gaps`, how the
# likelihood spans missing counts: "closed" (the model's thinning gives the
# law of k steps itself), "pushed" (the engine pushes the one-step law
# through the missing steps), "filtered" (the model's bound parts
# `filtered`, the indices of the transitions whose law depends on a gap,
# `filter(theta, windows)`, their log P, gradients and laws, and
# `unbridgeable`, the gaps it cannot carry: list(at, reason)) or "restart"
# (a gap starts a new stretch);
# `homogeneous`, a step's law depends only on the previous count (so the
# model is a Markov chain on 0..size with one transition matrix).
# `settings` are the constructor's arguments, kept to rebuild the model.
# `profile`, for a model with a discrete parameter left free: list(name,
# candidates(data), fix(value)), the parameter's name, its candidate values
# for the data, and the model with it fixed; the fit maximises over the
# candidates (see profile_fit()).
new_bibinom_model <- function(name, label, build, law = binomial_step_law(), gaps = "pushed",
                              homogeneous = TRUE, with_xreg = NULL, settings = list(), profile = NULL) {
  stopifnot(is.character(name), length(name) == 1L, is.function(build),
            gaps %in% c("closed", "pushed", "filtered", "restart"))
  structure(list(name = name, label = label, build = build, law = law, gaps = gaps,
                 homogeneous = homogeneous, with_xreg = with_xreg, settings = settings, profile = profile),
            class = "bibinom_model")
}

#' @method print bibinom_model
#' @export
print.bibinom_model <- function(x, ...) {
  cat(sprintf("%s (model \"%s\")%s\n", x$label, x$name, if (is.null(x$build)) "" else ", not yet fitted"))
  if (!is.null(x$coef_names)) cat("coefficients:", paste(x$coef_names, collapse = ", "), "\n")
  invisible(x)
}

# The parts every model bound to data must have.
required_model_parts <- c("coef_names", "start", "theta_of", "coef", "jacobian", "thinning", "covariates",
                          "boundary", "coef_range", "tested", "law")

model_names <- c("bar", "density", "inarch", "betabinomial", "setbar", "ingarch")

# The constructor of each model name.
model_constructors <- function() {
  list(bar = bibinom_model_bar, density = bibinom_model_density, inarch = bibinom_model_inarch,
       betabinomial = bibinom_model_betabinomial, setbar = bibinom_model_setbar, ingarch = bibinom_model_ingarch)
}

# The model for `model` (a name or a model object) and covariates or not.
# `settings` are the model's own arguments (such as a threshold), given to
# its constructor; a model object already has them.
resolve_model <- function(model, xreg = NULL, settings = list()) {
  if (inherits(model, "bibinom_model")) {
    if (length(settings))
      stop(sprintf("%s go to the model's constructor, not with a model object",
                   paste0("'", names(settings), "'", collapse = ", ")), call. = FALSE)
    blueprint <- model
  } else {
    if (!is.character(model) || length(model) != 1L || is.na(model))
      stop("'model' must be one of ", paste0('"', model_names, '"', collapse = ", "), " or a model object",
           call. = FALSE)
    if (!model %in% model_names)
      stop(sprintf("unknown model \"%s\": use one of %s", model, paste0('"', model_names, '"', collapse = ", ")),
           call. = FALSE)
    constructor <- model_constructors()[[model]]
    known <- setdiff(names(formals(constructor)), "...")
    unknown <- setdiff(names(settings), known)
    if (length(settings) && (is.null(names(settings)) || any(!nzchar(names(settings))) || length(unknown)))
      stop(sprintf("model \"%s\" takes %s: not %s", model,
                   if (length(known)) paste0("'", known, "'", collapse = ", ") else "no settings",
                   paste0("'", setdiff(names(settings) %||% "an unnamed argument", known), "'", collapse = ", ")),
           call. = FALSE)
    blueprint <- do.call(constructor, settings)
  }
  # a model bound to data is rebuilt from its name and settings
  if (is.null(blueprint$build)) blueprint <- resolve_model(blueprint$name, settings = blueprint$settings)
  if (!is.null(xreg)) {
    if (is.null(blueprint$with_xreg))
      stop(sprintf("model \"%s\" takes no 'xreg'; covariates go with models \"bar\", \"betabinomial\", \"inarch\" and \"ingarch\"",
                   blueprint$name), call. = FALSE)
    blueprint <- blueprint$with_xreg()
  }
  blueprint
}

# The model bound to the transitions in `data`, with the parts that most
# models share filled in, and checked.
make_model <- function(model, data, settings = list()) bind_model(resolve_model(model, data$xreg, settings), data)

bind_model <- function(blueprint, data) {
  if (!is.null(blueprint$profile))
    stop(sprintf("model \"%s\" needs '%s' here: give it a value", blueprint$name, blueprint$profile$name), call. = FALSE)
  parts <- blueprint$build(data)
  model <- c(blueprint[c("name", "label", "law", "gaps", "homogeneous", "settings")], parts)
  model$key <- model$key %||% blueprint$name
  # every step inside the space, and, on logit scales, an edge where a
  # logit runs off
  if (is.null(model$feasible)) model$feasible <- function(theta, covariates) TRUE
  if (is.null(model$theta_edge))
    model$theta_edge <- if (isTRUE(model$logit_scale)) function(theta) abs(theta) > limit("edge_logit")
                        else function(theta) rep(FALSE, length(theta))
  missing <- setdiff(required_model_parts, names(model))
  if (length(missing))
    stop(sprintf("model \"%s\" lacks %s", model$name, paste0("'", missing, "'", collapse = ", ")), call. = FALSE)
  structure(model, class = "bibinom_model")
}

# How `large` nests `small` (both bound models): NULL where it does not;
# a list (with `edge`, the coefficient whose null value is the edge of its
# space, if any) where the smaller model is the larger at some of its
# coefficients; a message where it is, but no likelihood-ratio test applies.
# Every model nests itself.
nesting <- function(large, small) {
  if (identical(large$key, small$key) && identical(large$coef_names, small$coef_names)) return(list())
  declared <- if (is.null(large$nests)) NULL else large$nests(small)
  if (!is.null(declared)) return(declared)
  # a coefficient whose edge is the smaller model (c = 0, dispersion = 0)
  for (name in names(large$edge_null))
    if (identical(large$edge_null[[name]]$key, small$key)) return(list(edge = name))
  NULL
}

# ---------------------------------------------------------------------------
# What the models share

# The mean proportion and pooled lag-one autocorrelation of the data.
moment_estimates <- function(data) {
  p <- (sum(data$to) + sum(data$first) + 0.5) / (sum(data$size) + sum(data$first_size) + 1)
  u <- data$from - data$size * p
  v <- data$to - data$size * p
  rho <- sum(u * v) / sqrt(sum(u^2) * sum(v^2))
  if (!is.finite(rho)) rho <- 0
  # counts that never change: start towards the edge where the supremum is,
  # not on the saddle at rho = 0
  if (!is.null(degenerate_data(data))) rho <- 0.95
  list(p = p, rho = rho)
}

# The plain model's two thinning probabilities from the moments, moved
# inside (0, 1).
moment_thinning <- function(data) {
  m <- moment_estimates(data)
  c(alpha = clamp(m$p + m$rho * (1 - m$p), 0.01, 0.99), beta = clamp(m$p * (1 - m$rho), 0.01, 0.99))
}

# The previous proportion x_{t-1} / size of each step (0 for no trials).
previous_proportion <- function(from, size) {
  # (whole sizes of at least one trial divide as they are: no ifelse() and
  # pmax() over every step)
  if (length(size) && length(size) == length(from) && is.null(attributes(size)) && is.null(attributes(from)) &&
      isTRUE(all(size >= 1)))
    return(cbind(u = from / size))
  cbind(u = ifelse(size > 0, from / pmax(size, 1), 0))
}

# A description of data that no interior estimate fits (every count the
# same), or NULL.
degenerate_data <- function(data) {
  # a change of proportion among the first steps settles it without
  # touching the rest (it is asked several times a fit)
  head <- seq_len(min(length(data$from), 64L))
  first <- data$from[head] / pmax(data$size[head], 1)
  if (length(head) && (any(first != first[1L]) || any(data$to[head] / pmax(data$size[head], 1) != first[1L])))
    return(NULL)
  counts <- c(data$from, data$to)
  if (length(unique(counts / pmax(c(data$size, data$size), 1))) == 1L)
    return("every count is the same: the likelihood has its supremum at the edge of the parameter space")
  NULL
}

# The thinning probabilities of every transition of a fit.
fit_thinning <- function(object) {
  d <- object$data
  m <- object$model
  m$thinning(object$optim$par, m$covariates(d$from, d$size, d$xreg), d$lag)
}
