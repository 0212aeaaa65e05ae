# Every model fitted to three real series available offline: the yearly
# number of months whose mean sunspot number is above the median (the
# vignette's series, size 12), the number of the four EuStockMarkets indices
# that rise each day (size 4), and (with surveillance installed) the number
# of the 140 districts of Baden-Wuerttemberg reporting influenza each week
# (fluBYBW, size 140), with log-likelihoods and AICs.
#   R_LIBS=.lib Rscript bench/real-series.R
suppressPackageStartupMessages(library(marlinstat))
s <- datasets::sunspot.month
counts <- tapply(as.vector(s) > median(s), floor(time(s)), sum)
sunspots <- ts(as.vector(counts[names(counts) <= "2013"]), start = 1749)
years <- as.vector(time(sunspots))
cycle <- cbind(sin11 = sin(2 * pi * years / 11), cos11 = cos(2 * pi * years / 11))
rises <- rowSums(diff(log(datasets::EuStockMarkets)) > 0)
day <- seq_along(rises)
week <- cbind(sin5 = sin(2 * pi * day / 5), cos5 = cos(2 * pi * day / 5))
real <- list(list("sunspot months above the median, 1749-2013 (size 12)", sunspots, 12, cycle),
             list("EuStockMarkets: indices rising each day (size 4)", rises, 4, week))
if (requireNamespace("surveillance", quietly = TRUE)) {
  flu <- local({ utils::data("fluBYBW", package = "surveillance", envir = environment()); fluBYBW })
  districts <- rowSums(surveillance::observed(flu) > 0)
  weeks <- seq_along(districts)
  year <- cbind(sin52 = sin(2 * pi * weeks / 52.18), cos52 = cos(2 * pi * weeks / 52.18))
  real[[3]] <- list("fluBYBW: districts reporting influenza each week (size 140)", districts, 140, year)
}
for (series in real) {
  cat("\n", series[[1]], "\n")
  blueprints <- list(list("bar"), list("density"), list("inarch"), list("betabinomial"), list("setbar"), list("ingarch"),
                list("zibar"),
                list("bar", order = 2), list("bar", order = 3), list("inarch", xreg = series[[4]]),
                list("betabinomial", xreg = series[[4]]), list("ingarch", xreg = series[[4]]))
  labels <- sapply(blueprints, function(sp) paste0(sp[[1]], if (!is.null(sp$order)) paste0(", order ", sp$order),
                                              if (!is.null(sp$xreg)) " + xreg"))
  # (a fit that fails is a row with its error)
  fits <- lapply(blueprints, function(sp) tryCatch(withCallingHandlers(
    do.call(bibinom_fit, c(list(series[[2]], series[[3]], model = sp[[1]]), sp[-1])),
    warning = function(w) { message(conditionMessage(w)); invokeRestart("muffleWarning") }), error = function(e) e))
  of <- function(f, value, otherwise = NA) if (inherits(f, "error")) otherwise else value(f)
  print(data.frame(model = labels, df = sapply(fits, of, function(f) attr(logLik(f), "df")),
                   logLik = round(sapply(fits, of, function(f) as.numeric(logLik(f))), 3),
                   AIC = round(sapply(fits, of, stats::AIC), 2),
                   converged = sapply(fits, of, function(f) f$converged),
                   threshold = sapply(fits, of, function(f) if (is.null(f$threshold)) "" else f$threshold, ""),
                   coefficients = sapply(fits, function(f) if (inherits(f, "error")) conditionMessage(f) else
                     paste(names(coef(f)), signif(coef(f), 3), sep = " = ", collapse = ", "))),
        right = FALSE, row.names = FALSE)
}
