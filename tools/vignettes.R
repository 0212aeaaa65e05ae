# Builds the vignettes against the package installed in the first library
# of .libPaths() and installs their pages into it, so that vignette() finds
# them after `make demo` without a second build and install of the package.
lib <- .libPaths()[1]
installed <- file.path(lib, "marlinstat")
if (!dir.exists(installed)) stop("marlinstat is not installed in ", lib)
work <- file.path(tempfile("vignettes"), "marlinstat")
dir.create(work, recursive = TRUE)
invisible(file.copy(c("DESCRIPTION", "vignettes"), work, recursive = TRUE))
# (the pages' assets are the versions markdown bundles: no look-up of the
# latest ones over the network, which warns where there is none)
options(litedown.jsd_resolve = FALSE)
tools::buildVignettes(dir = work, quiet = TRUE, tangle = TRUE)
sources <- list.files(file.path(work, "vignettes"), pattern = "[.]Rmd$", full.names = TRUE)
doc <- file.path(installed, "doc")
dir.create(doc, showWarnings = FALSE)
pages <- sub("[.]Rmd$", ".html", sources)
code <- sub("[.]Rmd$", ".R", sources)
if (!all(file.exists(pages))) stop("a vignette built no page: ", paste(basename(sources[!file.exists(pages)])))
invisible(file.copy(c(sources, pages, code[file.exists(code)]), doc, overwrite = TRUE))
# the index vignette() reads, as R CMD INSTALL writes it
info <- lapply(sources, tools::vignetteInfo)
index <- data.frame(File = basename(sources), Title = vapply(info, `[[`, "", "title"),
                    PDF = basename(pages),
                    R = ifelse(file.exists(code), basename(code), ""), stringsAsFactors = FALSE)
index$Depends <- lapply(info, `[[`, "depends")
index$Keywords <- lapply(info, `[[`, "keywords")
saveRDS(index, file.path(installed, "Meta", "vignette.rds"))
cat(sprintf("%d vignettes installed into %s: vignette(package = \"marlinstat\") lists them\n", nrow(index), doc))
