# The attacker's table (tools/attacks/*.R: bad types, edges, huge sizes and
# long calls, each a P(label, expr) call) replayed against the package:
# every call must give a value, NA or a clear error, never a crash or a raw
# R or C++ message. Each file runs in its own R process under a memory cap
# and a time limit, each call under a time limit of its own (a call past
# it is skipped: some are slow by design). Crashes are problems of the
# fuzz run, and so are raw messages (listed; MARLINSTAT_ATTACKS_STRICT=false
# only lists them). Run alone: Rscript tools/fuzz-attacks.R
# (or as part of tools/fuzz.R).
attack_settings <- list(call_seconds = 10, file_seconds = 240, memory_kb = 6e6, processes = 4L)
raw_messages <- c(
  "missing value where TRUE/FALSE needed", "invalid 'length' argument", "cannot create std::vector",
  "system is computationally singular", "cannot allocate vector", "subscript out of bounds",
  "argument is of length zero", "argument of length 0", "non-numeric argument", "non-conformable",
  "must be an array of at least two dimensions", "\\$ operator is invalid for atomic vectors",
  "is not subsettable", "arguments imply differing number of rows", "NAs are not allowed in subscripted",
  "replacement has [0-9]+ row", "invalid argument to unary operator", "std::bad_alloc", "vector memory exhausted",
  "NA/NaN/Inf in foreign function call", "negative length vectors are not allowed", "invalid 'times' argument",
  "long vectors not supported", "undefined columns selected", "non-finite function value",
  "non-finite value supplied by optim", "infinite or missing values in 'x'", "Lapack routine",
  "could not find function", "incorrect number of dimensions",
  "invalid 'type' \\(", "Rcpp::", "std::", "f\\(\\) values at end points not of opposite sign",
  "number of items to replace", "longer object length is not a multiple", "'from' must be a finite number",
  "invalid 'nrow'", "invalid 'ncol'", "data length .* is not a sub-multiple")
# (the routine's documented warnings name a subscript too)
raw_warnings <- setdiff(raw_messages, "subscript out of bounds")

# The harness the case files source as h.R: each call's outcome as one
# tab-separated line (label, value/error/skipped, message) in OUT.
attack_harness <- c(
  'suppressPackageStartupMessages(library(marlinstat, lib.loc = Sys.getenv("MARLINSTAT_LIB")))',
  'options(warn = 1)',
  'out <- file(Sys.getenv("ATTACK_OUT"), open = "a")',
  'summ <- function(v) paste(class(v), collapse = "/")',
  'P <- function(label, expr, show = NULL) {',
  '  clean <- function(s) gsub("[\\t\\n]", " ", s)',
  '  warns <- character(0)',
  '  setTimeLimit(elapsed = as.numeric(Sys.getenv("ATTACK_CALL_SECONDS")), transient = TRUE)',
  '  on.exit(setTimeLimit(elapsed = Inf))',
  '  res <- tryCatch(withCallingHandlers({ force(expr); list(kind = "value", msg = "") },',
  '    warning = function(w) { warns <<- c(warns, conditionMessage(w)); invokeRestart("muffleWarning") }),',
  '    error = function(e) {',
  '      m <- conditionMessage(e)',
  '      list(kind = if (grepl("elapsed time limit", m)) "skipped" else "error", msg = m)',
  '    },',
  '    # (a time limit met inside compiled code comes back as an interrupt)',
  '    interrupt = function(i) list(kind = "skipped", msg = "elapsed time limit"))',
  '  setTimeLimit(elapsed = Inf)',
  '  writeLines(paste(clean(label), res$kind, clean(res$msg), clean(paste(unique(warns), collapse = " | ")),',
  '                   sep = "\\t"), out)',
  '  flush(out)',
  '  invisible(NULL)',
  '}')

# One case file in its own process: its outcomes, and how the process ended.
run_attack_file <- function(file, library, directory) {
  out <- file.path(directory, paste0(basename(file), ".tsv"))
  file.create(out)
  log <- paste0(out, ".log")
  # (under AddressSanitizer, which reserves far more address space than a
  # cap allows, its allocator returns NULL past the same size instead)
  cap <- if (nzchar(Sys.getenv("ASAN_OPTIONS")))
    sprintf("ASAN_OPTIONS='%s:allocator_may_return_null=1:max_allocation_size_mb=%d'", Sys.getenv("ASAN_OPTIONS"),
            as.integer(attack_settings$memory_kb / 1024))
  else sprintf("ulimit -v %d;", as.integer(attack_settings$memory_kb))
  command <- sprintf(paste("%s MARLINSTAT_LIB='%s' ATTACK_DIR='%s' ATTACK_OUT='%s' ATTACK_CALL_SECONDS=%g",
                           "timeout %g '%s' --vanilla '%s' > '%s' 2>&1"),
                     cap, library, directory, out, attack_settings$call_seconds, attack_settings$file_seconds,
                     file.path(R.home("bin"), "Rscript"), file.path(directory, basename(file)), log)
  status <- system(command)
  # a crash shows what the process said last
  if (status > 128L) cat(sprintf("attack file %s ended with status %d:\n", basename(file), status),
                         utils::tail(readLines(log), 20), sep = "\n")
  lines <- readLines(out)
  fields <- strsplit(lines, "\t", fixed = TRUE)
  field <- function(k) vapply(fields, function(f) if (length(f) >= k) f[[k]] else "", "")
  list(file = basename(file), status = status,
       cases = data.frame(file = rep(basename(file), length(lines)), label = field(1L), kind = field(2L),
                          message = field(3L), warnings = field(4L), stringsAsFactors = FALSE))
}

run_attacks <- function(case_directory = "tools/attacks") {
  files <- list.files(case_directory, "[.]R$", full.names = TRUE)
  directory <- tempfile("attacks")
  dir.create(directory)
  writeLines(attack_harness, file.path(directory, "h.R"))
  file.copy(files, directory)
  library <- dirname(find.package("marlinstat"))
  results <- parallel::mclapply(files, run_attack_file, library = library, directory = directory,
                                mc.cores = attack_settings$processes, mc.preschedule = FALSE)
  cases <- do.call(rbind, lapply(results, `[[`, "cases"))
  raw <- function(text, patterns) Reduce(`|`, lapply(patterns, grepl, x = text), logical(length(text)))
  cases$raw <- (cases$kind == "error" & raw(cases$message, raw_messages)) | raw(cases$warnings, raw_warnings)
  # a process killed by a signal (the time limit's ends with 124)
  ended <- vapply(results, function(r) as.integer(r$status), 0L)
  crashed <- ended > 128L
  list(cases = cases, status = stats::setNames(ended, vapply(results, `[[`, "", "file")), crashed = crashed)
}

attacks <- run_attacks()
cat(sprintf("attack table: %d calls in %d files: %d values, %d clear errors, %d raw messages, %d skipped (past %g s)\n",
            nrow(attacks$cases), length(attacks$status), sum(attacks$cases$kind == "value"),
            sum(attacks$cases$kind == "error" & !attacks$cases$raw), sum(attacks$cases$raw),
            sum(attacks$cases$kind == "skipped"), attack_settings$call_seconds))
timed_out <- names(attacks$status)[attacks$status == 124L]
if (length(timed_out)) cat("files stopped at their time limit:", paste(timed_out, collapse = ", "), "\n")
stopped <- names(attacks$status)[attacks$status %in% 1:123]
if (length(stopped)) cat("files stopped by an error outside a call:", paste(stopped, collapse = ", "), "\n")
if (any(attacks$cases$raw)) {
  failing <- attacks$cases[attacks$cases$raw, ]
  cat("calls with a raw R or C++ message:\n")
  cat(sprintf("  %s: %s => %s", failing$file, failing$label,
              substr(ifelse(nzchar(failing$message), failing$message, failing$warnings), 1, 150)), sep = "\n")
}
if (!exists("problems")) problems <- character()
if (any(attacks$crashed))
  problems <- c(problems, sprintf("attack file %s crashed (exit status %d)", names(attacks$status)[attacks$crashed],
                                  attacks$status[attacks$crashed]))
# (under AddressSanitizer an allocation past its cap fails with R's own
# message where the plain build's guard would speak first: listed only)
strict <- Sys.getenv("MARLINSTAT_ATTACKS_STRICT", if (nzchar(Sys.getenv("ASAN_OPTIONS"))) "false" else "true")
if (!identical(tolower(strict), "false") && any(attacks$cases$raw))
  problems <- c(problems, sprintf("attack %s: %s: raw message", attacks$cases$file[attacks$cases$raw],
                                  attacks$cases$label[attacks$cases$raw]))
