// An HTTP/2 client for scripts/h2_e2e.py: Go's http.Client as its users set it up for a server
// of their own (a Transport with its own TLS configuration, so ForceAttemptHTTP2), making COUNT
// requests of URL one after the other on one client.
// Prints one line per request: "ok PROTO STATUS BYTES SHA256 conns=N" (N: the connections the
// Transport took for it, more than 1 when it sent the request again) or "error TEXT conns=N".
// Usage: h2_e2e_client -ca FILE [-n COUNT] [-H 'Name: value']... [-body BYTES] [-timeout MS] URL
package main

import (
	"bytes"
	"crypto/sha256"
	"crypto/tls"
	"crypto/x509"
	"flag"
	"fmt"
	"io"
	"net/http"
	"net/http/httptrace"
	"os"
	"strings"
	"time"
)

type headerList []string

func (h *headerList) String() string     { return strings.Join(*h, ", ") }
func (h *headerList) Set(v string) error { *h = append(*h, v); return nil }

func main() {
	ca := flag.String("ca", "", "the certificate to trust (PEM)")
	count := flag.Int("n", 1, "requests to make")
	body := flag.Int("body", -1, "POST a body of this many bytes (default: GET)")
	timeout := flag.Int("timeout", 10000, "time-out of each request in ms")
	var headers headerList
	flag.Var(&headers, "H", "a request header 'Name: value' (repeatable)")
	flag.Parse()
	url := flag.Arg(0)
	pool := x509.NewCertPool()
	if pem, err := os.ReadFile(*ca); err != nil || !pool.AppendCertsFromPEM(pem) {
		fmt.Println("error cannot read the certificate", *ca)
		os.Exit(1)
	}
	transport := &http.Transport{TLSClientConfig: &tls.Config{RootCAs: pool}, ForceAttemptHTTP2: true}
	client := &http.Client{Transport: transport, Timeout: time.Duration(*timeout) * time.Millisecond}
	for i := 0; i < *count; i++ {
		conns := 0
		trace := &httptrace.ClientTrace{GotConn: func(httptrace.GotConnInfo) { conns++ }}
		method, payload := "GET", []byte(nil)
		if *body >= 0 {
			method, payload = "POST", bytes.Repeat([]byte("b"), *body)
		}
		request, _ := http.NewRequest(method, url, bytes.NewReader(payload))
		for _, h := range headers {
			name, value, _ := strings.Cut(h, ":")
			request.Header.Add(strings.TrimSpace(name), strings.TrimSpace(value))
		}
		request = request.WithContext(httptrace.WithClientTrace(request.Context(), trace))
		response, err := client.Do(request)
		var got []byte
		if err == nil {
			got, err = io.ReadAll(response.Body)
			response.Body.Close()
		}
		if err != nil {
			fmt.Printf("error %s conns=%d\n", strings.ReplaceAll(err.Error(), "\n", " "), conns)
			continue
		}
		fmt.Printf("ok %s %d %d %x conns=%d\n", response.Proto, response.StatusCode, len(got),
			sha256.Sum256(got), conns)
	}
}
