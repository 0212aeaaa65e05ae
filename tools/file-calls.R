# Per file of R/, the functions it calls that are defined in other files of
# R/, and the pairs of files that call each other (directly or round a
# longer circle). Run from the repository root: Rscript tools/file-calls.R
files <- list.files("R", pattern = "[.]R$", full.names = TRUE)
defined <- list()
bodies <- list()
for (f in files) {
  for (e in parse(f, keep.source = FALSE)) {
    if (is.call(e) && as.character(e[[1]]) %in% c("<-", "=") && is.name(e[[2]]) &&
        is.call(e[[3]]) && identical(e[[3]][[1]], as.name("function"))) {
      name <- as.character(e[[2]])
      defined[[name]] <- basename(f)
      bodies[[basename(f)]] <- c(bodies[[basename(f)]], list(e[[3]]))
    }
  }
}
owner <- unlist(defined)
# the names a function assigns or takes as arguments (anywhere in its body)
# are its own, not calls of another file's function of that name
locals <- function(e) {
  if (!is.call(e)) return(character())
  own <- if (identical(e[[1L]], as.name("function"))) names(e[[2L]])
         else if (as.character(e[[1L]])[1L] %in% c("<-", "=", "<<-") && is.name(e[[2L]])) as.character(e[[2L]])
  c(own, unlist(lapply(as.list(e)[-1L], locals)))
}
calls <- lapply(bodies, function(fs) {
  used <- unique(unlist(lapply(fs, function(f) setdiff(all.names(f), locals(f)))))
  used[used %in% names(owner)]
})
edges <- NULL
for (f in names(calls)) {
  other <- calls[[f]][owner[calls[[f]]] != f]
  if (!length(other)) next
  by_file <- split(other, owner[other])
  cat(f, "\n")
  for (g in names(by_file)) cat("  ", g, ": ", paste(sort(by_file[[g]]), collapse = ", "), "\n", sep = "")
  edges <- rbind(edges, cbind(f, names(by_file)))
}
# circles: a file that reaches itself through the calls
reach <- function(from) {
  seen <- character()
  todo <- edges[edges[, 1] == from, 2]
  while (length(todo)) {
    g <- todo[1]; todo <- todo[-1]
    if (g %in% seen) next
    seen <- c(seen, g)
    todo <- c(todo, edges[edges[, 1] == g, 2])
  }
  seen
}
# files that reach each other are on one circle: each such group, and the
# pairs of files that call each other directly
files_of <- unique(c(edges))
reached <- lapply(stats::setNames(files_of, files_of), reach)
circles <- unique(lapply(files_of, function(f)
  sort(unique(c(f, Filter(function(g) f %in% reached[[g]], reached[[f]]))))))
circles <- Filter(function(group) length(group) > 1L, circles)
cat("\ncircles of calls:", if (!length(circles)) "none", "\n")
for (group in circles) cat("  ", paste(group, collapse = ", "), "\n", sep = "")
two_way <- edges[edges[, 1] < edges[, 2] & paste(edges[, 2], edges[, 1]) %in% paste(edges[, 1], edges[, 2]), ,
                 drop = FALSE]
cat("files calling each other:", if (!nrow(two_way)) "none", "\n")
for (i in seq_len(nrow(two_way))) cat("  ", two_way[i, 1], " <-> ", two_way[i, 2], "\n", sep = "")
