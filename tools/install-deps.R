# Installs the packages that building (the vignette needs knitr and markdown,
# no pandoc), testing and the demo need and that are not installed yet, from
# the package repository configured for this R.
# Usage: Rscript tools/install-deps.R [--all]   (--all adds the optional ones)
args <- commandArgs(trailingOnly = TRUE)
fields <- c("Depends", "Imports", "LinkingTo", "Suggests")
desc <- read.dcf("DESCRIPTION", fields = fields)
pkgs <- unlist(lapply(desc[1, ], function(x) {
  if (is.na(x)) return(character())
  x <- trimws(strsplit(x, ",")[[1]])
  sub("[[:space:]]*\\(.*\\)$", "", x)
}))
pkgs <- setdiff(unique(pkgs), c("R", rownames(installed.packages(priority = "base"))))
# Optional packages that the tests use only when present: install them with --all.
optional <- c("igraph")
if (!"--all" %in% args) pkgs <- setdiff(pkgs, optional)
missing <- pkgs[!vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing)) {
  repos <- getOption("repos")
  if (is.null(repos) || any(repos == "@CRAN@")) {
    stop("no package repository is configured for R; set options(repos = ...) ",
         "in your Rprofile and run this again", call. = FALSE)
  }
  message("installing: ", paste(missing, collapse = ", "))
  install.packages(missing, Ncpus = max(1L, parallel::detectCores() - 1L))
  # checked in a fresh R process: this one may still hold older versions of
  # dependencies that the installation just updated, and would then fail to
  # load a package that is installed
  loads <- function(pkg) {
    code <- sprintf("quit(status = if (requireNamespace('%s', quietly = TRUE)) 0 else 1)", pkg)
    status <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
                      stdout = FALSE, stderr = FALSE)
    identical(as.integer(status), 0L)
  }
  still <- missing[!vapply(missing, loads, logical(1))]
  if (length(still)) stop("could not install: ", paste(still, collapse = ", "), call. = FALSE)
}
